// Reading and checking the server's public key.
#include "ktnlink/server_key.h"

#include <algorithm>

namespace ktn {
namespace {

constexpr uint8_t kPublicKeyBlobType = 0x06;
constexpr std::string_view kRsaPublicMagic = "RSA1";
constexpr std::size_t kMagicOffset = 8;
constexpr std::size_t kExponentOffset = 16;

// Reads four bytes without a bounds check, so the caller must first know that offset + 4 bytes are
// there.
uint32_t LoadLittleEndian32(std::span<const uint8_t> bytes, std::size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

// Reads bytes 8 to 11 unchecked: both callers make sure of at least 12 bytes first.
bool HasMagic(std::span<const uint8_t> bytes) {
  return std::equal(kRsaPublicMagic.begin(), kRsaPublicMagic.end(), bytes.begin() + kMagicOffset);
}

}  // namespace

std::size_t ServerKeyReader::Feed(std::string_view bytes) {
  // Bytes beyond the remaining room are not stored; the caller learns of them from a return value
  // smaller than bytes.size().
  const std::size_t taken = std::min(bytes.size(), room());
  std::copy_n(bytes.begin(), taken, bytes_.begin() + size_);
  size_ += taken;
  return taken;
}

// Each test relies on the ones before it: a field is read only once enough bytes have arrived to
// hold it. The capacity test comes first, so an announced length that could never fit still ends
// the reading.
bool ServerKeyReader::NeedsMore() const {
  const std::span<const uint8_t> in = received();
  if (in.size() >= kServerKeyCapacity) return false;
  if (in.empty()) return true;
  if (in[0] != kPublicKeyBlobType) return false;
  if (in.size() < kMagicOffset + kRsaPublicMagic.size()) return true;
  if (!HasMagic(in)) return false;
  if (in.size() < kKeyBitLengthOffset + 4) return true;
  // A 2048-bit key announces 20 + 256 = 276 bytes, so 275 received bytes still need one more.
  const uint64_t announced = kKeyBlobHeaderLength + uint64_t{ServerKeyBits(in)} / 8;
  return in.size() < announced;
}

std::span<const uint8_t> WholeKeyBlob(std::span<const uint8_t> received) {
  if (received.size() < kKeyBlobHeaderLength) return {};
  if (received[0] != kPublicKeyBlobType || !HasMagic(received)) return {};
  // The division rounds down, and a bit length of 0 yields the bare 20-byte header as a whole
  // blob.
  const std::size_t length = kKeyBlobHeaderLength + ServerKeyBits(received) / 8;
  if (received.size() < length) return {};
  return received.first(length);
}

std::span<const uint8_t> UsableServerKey(std::span<const uint8_t> received) {
  const std::span<const uint8_t> blob = WholeKeyBlob(received);
  if (blob.empty()) return {};
  const uint32_t bits = ServerKeyBits(blob);
  // This must precede the reads below: with a bit length of 0 the blob ends at the header, and
  // blob[20] would lie past its end.
  if (bits < kMinServerKeyBits || bits > kMaxServerKeyBits || bits % 8 != 0) return {};
  const std::size_t length = blob.size();
  const uint8_t lowest = blob[kKeyBlobHeaderLength];
  const uint8_t highest = blob[length - 1];
  // The modulus is stored least significant byte first, so its parity is in byte 20 and its top
  // bit in the last byte, which is byte 147 for 1024 bits.
  if ((highest & 0x80) == 0 || (lowest & 0x01) == 0) return {};
  const uint32_t exponent = LoadLittleEndian32(blob, kExponentOffset);
  if (exponent < 3 || exponent % 2 == 0) return {};
  return blob;
}

}  // namespace ktn
