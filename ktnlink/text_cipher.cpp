// The hex block-text cipher: ECB over 32-byte blocks with Rijndael-256
// under a 256-bit key, each cipher byte written as two upper-case hex
// digits. The key is expanded once per call; each block then goes through
// the block cipher exactly as one ktn_rnd call would take it.
#include "ktnlink/text_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ktnlink/rijndael.h"

namespace ktn {
namespace {

constexpr std::size_t kBlockSize = 32;
constexpr std::size_t kKeySize = 32;
using Block = std::array<uint8_t, kBlockSize>;

// Each byte's two upper-case hex digits, the high digit first.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<std::array<char, 2>, 256> pairs{};
  for (int v = 0; v < 256; ++v) pairs[v] = {digits[v >> 4], digits[v & 0x0F]};
  return pairs;
}();

// The value of each character as a hexadecimal digit, or kNotHex.
constexpr uint8_t kNotHex = 0xFF;
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> value{};
  value.fill(kNotHex);
  for (int d = 0; d < 10; ++d) value['0' + d] = static_cast<uint8_t>(d);
  for (int d = 0; d < 6; ++d) {
    value['A' + d] = static_cast<uint8_t>(10 + d);
    value['a' + d] = static_cast<uint8_t>(10 + d);
  }
  return value;
}();

// Texts end at their first NUL, as C strings do.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

uint8_t HexValue(char c) { return kHexValue[static_cast<uint8_t>(c)]; }

// One byte from a pair of characters, read as a base-16 number: the value
// of its leading hex digits, 0 when the first character is none.
uint8_t PairValue(char first, char second) {
  const uint8_t high = HexValue(first);
  const uint8_t low = HexValue(second);
  if ((high | low) < 16) return static_cast<uint8_t>(high << 4 | low);
  if (high == kNotHex) return 0;
  return high;
}

// A lone last character: its digit's value, or 0.
uint8_t LastValue(char last) {
  const uint8_t value = HexValue(last);
  return value == kNotHex ? 0 : value;
}

// The first 32 bytes of the key text, padded with zero bytes.
std::array<uint8_t, kKeySize> MakeKeyBlock(std::string_view keyText) {
  keyText = UpToNul(keyText.substr(0, kKeySize));
  std::array<uint8_t, kKeySize> key{};
  std::copy(keyText.begin(), keyText.end(), key.begin());
  return key;
}

void EncryptText(std::string_view text, const uint8_t* key, TextCipherOutput output) {
  std::fill(output.begin(), output.end(), '\0');
  rijndael::ExpandKey(8, 8, key);
  // At most 63 blocks: 4032 digits, so the NUL stays within output.
  text = UpToNul(text.substr(0, kMaxPlainText));
  char* out = output.data();
  for (std::size_t pos = 0; pos < text.size(); pos += kBlockSize) {
    Block block{};
    const std::string_view chunk = text.substr(pos, kBlockSize);
    std::memcpy(block.data(), chunk.data(), chunk.size());
    rijndael::EncryptBlock(block.data());
    for (uint8_t byte : block) out = std::copy_n(kHexPairs[byte].data(), 2, out);
  }
}

void DecryptText(std::string_view hex, const uint8_t* key, TextCipherOutput output) {
  // At most 127 blocks: 4064 bytes, so the NUL stays within output.
  hex = UpToNul(hex.substr(0, kMaxCipherText));
  std::array<uint8_t, kTextCipherBufferSize> work;
  const std::size_t pairs = hex.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) work[i] = PairValue(hex[2 * i], hex[2 * i + 1]);
  std::size_t length = pairs;
  if (hex.size() % 2 != 0) work[length++] = LastValue(hex.back());
  // The last block is completed with zero bytes.
  const std::size_t blocksEnd = (length + kBlockSize - 1) / kBlockSize * kBlockSize;
  std::fill(work.begin() + length, work.begin() + blocksEnd, 0);

  // The input is read completely: output may be cleared even if it holds it.
  std::fill(output.begin(), output.end(), '\0');
  rijndael::ExpandKey(8, 8, key);
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < blocksEnd; pos += kBlockSize) {
    uint8_t* block = work.data() + pos;
    rijndael::DecryptBlock(block);
    // Every byte is stored, but only a nonzero one advances the end, so a
    // zero lands on cleared output. written stays below the 4064 bytes read.
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      output[written] = static_cast<char>(block[i]);
      written += block[i] != 0 ? 1 : 0;
    }
  }
}

}  // namespace

void TextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                TextCipherOutput output) {
  const std::array<uint8_t, kKeySize> key = MakeKeyBlock(keyText);
  if (direction != 0) {
    EncryptText(input, key.data(), output);
  } else {
    DecryptText(input, key.data(), output);
  }
}

}  // namespace ktn
