// The server's public key as it arrives on the connection: a reader that is
// fed bytes until the key is whole, and the check that decides whether a
// key can hide the session key at all. Pure functions over bytes, no I/O.
//
// PUBLICKEYBLOB: BLOBHEADER (type 0x06 at offset 0), RSAPUBKEY ("RSA1" at
// offset 8, the bit length at 12 and the public exponent at 16, both
// little-endian), then the modulus, least significant byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ktn {

// Room for the server's key as received.
inline constexpr std::size_t kServerKeyCapacity = 2048;
inline constexpr std::size_t kKeyBlobHeaderLength = 20;

// The key lengths the exchange accepts. Below 1,024 bits a modulus is
// factored with public tools; above 4,096 bits the RSA part would not fit
// the envelope's session key buffer.
inline constexpr uint32_t kMinServerKeyBits = 1024;
inline constexpr uint32_t kMaxServerKeyBits = 4096;

// The bit length that a PUBLICKEYBLOB announces (little-endian at offset
// 12), or 0 when fewer than 16 bytes are given.
inline constexpr std::size_t kKeyBitLengthOffset = 12;
constexpr uint32_t ServerKeyBits(std::span<const uint8_t> blob) {
  if (blob.size() < kKeyBitLengthOffset + 4) return 0;
  const auto byte = [&](std::size_t i) { return uint32_t{blob[kKeyBitLengthOffset + i]}; };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

// Collects the key. It needs more while what has arrived is the unfinished
// start of a PUBLICKEYBLOB: nothing yet; or type 0x06, the magic "RSA1"
// once 12 bytes are in, and fewer bytes than the 20 + bitlen/8 that the
// bit length announces once 16 are in. It needs no more as soon as the
// bytes cannot start such a blob (the check then refuses them) and once
// kServerKeyCapacity bytes are in.
class ServerKeyReader {
 public:
  // Takes bytes while there is room; returns how many it took.
  std::size_t Feed(std::string_view bytes);

  bool NeedsMore() const;
  std::size_t room() const { return bytes_.size() - size_; }
  std::span<const uint8_t> received() const { return std::span(bytes_).first(size_); }

 private:
  std::array<uint8_t, kServerKeyCapacity> bytes_{};
  std::size_t size_ = 0;
};

// The public-key blob at the start of received, exactly its 20 + bitlen/8
// bytes (whatever follows them is not part of it), when it is a key that
// can hide a session key: a PUBLICKEYBLOB of type 0x06 with the magic
// "RSA1"; a bit length from 1,024 to 4,096 and a multiple of 8; all of its
// modulus present; a modulus of exactly that many bits (top bit set) that
// is odd; an odd public exponent of at least 3. Otherwise empty: bit length
// 0, a modulus of 0 or 1, or the exponent 1 would let the platform
// "encrypt" the session key into its own padded form, in the clear.
std::span<const uint8_t> UsableServerKey(std::span<const uint8_t> received);

// The PUBLICKEYBLOB at the start of received, exactly its 20 + bitlen/8
// bytes, when it is whole: type 0x06, the magic "RSA1" and all the bytes
// its bit length announces, whether or not it can hide a session key.
// Otherwise empty.
std::span<const uint8_t> WholeKeyBlob(std::span<const uint8_t> received);

}  // namespace ktn
