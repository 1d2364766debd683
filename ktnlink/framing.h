// The framing of the four things that pass on a transaction's connection:
// the key request, the server's key, the envelope and the reply. Pure
// functions over bytes, no I/O: the exchange receives with them until an
// answer is complete, however TCP cuts it into segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ktn {

// "GET-RSA-KEY", ETX and a NUL; all 13 bytes are sent.
inline constexpr std::string_view kKeyRequest{"GET-RSA-KEY\x03\x00", 13};

// Room for the server's key, the envelope and the received reply.
inline constexpr std::size_t kServerKeyCapacity = 2048;
inline constexpr std::size_t kEnvelopeCapacity = 4096;
inline constexpr std::size_t kReplyCapacity = 4096;

// The largest RSA part the envelope is built for: a 4096-bit modulus.
inline constexpr std::size_t kMaxRsaPartLength = 512;

// PUBLICKEYBLOB: BLOBHEADER (type 0x06 at offset 0), RSAPUBKEY ("RSA1" at
// offset 8, the bit length at 12, little-endian), then the modulus.
inline constexpr std::size_t kKeyBlobHeaderLength = 20;

// True while received is the unfinished start of a PUBLICKEYBLOB: nothing
// yet; or type 0x06, the magic "RSA1" once 12 bytes are in, and fewer bytes
// than the 20 + bitlen/8 that the bit length announces once 16 are in.
// False as soon as the bytes cannot start such a blob (the import then
// refuses them) and once kServerKeyCapacity bytes are in.
bool KeyBlobNeedsMore(std::span<const uint8_t> received);

// True while the reply is not yet whole. received is every byte that has
// arrived; the reply's text is the part before the first NUL. The reply is
// whole once its whole 64-character blocks, decrypted under keyText (the
// text cipher's key: its first 32 bytes up to any NUL, zero-padded), hold at least one
// byte after their first ETX (zero bytes count: the LRC and the padding
// that follows it). Characters after the last whole block do not delay
// it. False also once a NUL has arrived or kReplyCapacity bytes are in.
bool ReplyNeedsMore(std::string_view received, std::string_view keyText);

// Writes the envelope into out (cleared first): rsaPart as upper-case hex,
// "&", messagePart, ETX; no NUL is counted. Returns its length, or 0 with
// out cleared when rsaPart is longer than kMaxRsaPartLength or the
// envelope would not fit out.
std::size_t BuildEnvelope(std::span<const uint8_t> rsaPart, std::string_view messagePart,
                          std::span<char, kEnvelopeCapacity> out);

}  // namespace ktn
