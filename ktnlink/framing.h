// The framing of the four things that pass on a transaction's connection:
// the key request and the envelope, which the library sends, and the
// server's key and reply, which it reads with the readers of
// server_key.h and reply_reader.h until each is whole, however TCP cuts
// them. Pure functions over bytes, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ktnlink/reply_reader.h"
#include "ktnlink/server_key.h"

namespace ktn {

// "GET-RSA-KEY", ETX and a NUL; all 13 bytes are sent.
inline constexpr std::string_view kKeyRequest{"GET-RSA-KEY\x03\x00", 13};

// Room for the envelope.
inline constexpr std::size_t kEnvelopeCapacity = 4096;

// The largest RSA part the envelope is built for: a 4096-bit modulus.
inline constexpr std::size_t kMaxRsaPartLength = kMaxServerKeyBits / 8;

// Writes the envelope into out (cleared first): rsaPart as upper-case hex,
// "&", messagePart, ETX; no NUL is counted. Returns its length, or 0 with
// out cleared when rsaPart is longer than kMaxRsaPartLength or the
// envelope would not fit out.
std::size_t BuildEnvelope(std::span<const uint8_t> rsaPart, std::string_view messagePart,
                          std::span<char, kEnvelopeCapacity> out);

}  // namespace ktn
