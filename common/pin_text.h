// The text of a key pin (the registry's ServerKeySHA256, the installer's
// SERVERKEYSHA256): the SHA-256 of the server's key as 64 hex digits,
// either case, and not all zero (which the library takes for no pin at
// all); or two such separated by one comma, no blanks, while a fleet's key
// is rotated: the current key's, then the next key's. Pure, header only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/hex.h"

namespace common {

struct PinText {
  uint8_t sha256[32] = {};      // the current key's
  uint8_t nextSha256[32] = {};  // with two pins, the next key's; else all zero
  bool hasNext = false;
};

// 64 hex digits, not all zero, into sha256; false for anything else.
inline bool ParseOnePin(std::string_view text, uint8_t (&sha256)[32]) {
  if (text.size() != 2 * sizeof sha256) return false;
  if (!ktn::hex::DecodePairs(text.data(), sizeof sha256, sha256)) return false;
  uint8_t any = 0;
  for (const uint8_t byte : sha256) any |= byte;
  return any != 0;
}

// One pin or two by the rule above; none for any other text.
inline std::optional<PinText> ParsePinText(std::string_view text) {
  PinText pin;
  const std::size_t comma = text.find(',');
  if (!ParseOnePin(text.substr(0, comma), pin.sha256)) return std::nullopt;
  if (comma != std::string_view::npos) {
    if (!ParseOnePin(text.substr(comma + 1), pin.nextSha256)) return std::nullopt;
    pin.hasNext = true;
  }
  return pin;
}

}  // namespace common
