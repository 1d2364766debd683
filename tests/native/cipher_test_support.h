// Hex in the tests' forms and the block-cipher known-answer case shared by the cipher
// tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace ktn::test {

inline std::string ToHex(const uint8_t* bytes, std::size_t count) {
  return hex::Encode({bytes, count}, hex::Letters::kLower);
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  return hex::Encode(bytes, hex::Letters::kLower);
}

// Strict: an even number of hex digits, nothing else; empty otherwise.
inline std::vector<uint8_t> FromHex(std::string_view text) {
  const std::optional<std::string> bytes = hex::Decode(text);
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

// One known answer: key, plaintext, ciphertext, all in hex. The block
// length is that of the plaintext, the key length that of the key.
struct KnownAnswer {
  std::string name;
  std::string key;
  std::string plain;
  std::string cipher;
};

}  // namespace ktn::test
