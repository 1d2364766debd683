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

// Eight bytes at a time, as one little-endian word.
constexpr uint64_t kEachByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

uint64_t LoadWord64(const uint8_t* bytes) {
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= uint64_t{bytes[i]} << (8 * i);
  return word;
}

uint64_t LoadWord64(const char* chars) {
  return LoadWord64(reinterpret_cast<const uint8_t*>(chars));  // the same bytes, unsigned
}

bool HasZeroByte(uint64_t word) { return ((word - kEachByte) & ~word & kHighBits) != 0; }

// The high bit of each byte of word that lies in low..high; every byte of
// word must be below 0x80, so that no sum carries into the next byte.
uint64_t BytesInRange(uint64_t word, uint8_t low, uint8_t high) {
  const uint64_t atLeastLow = word + kEachByte * (0x80 - low);
  const uint64_t aboveHigh = word + kEachByte * (0x7F - high);
  return atLeastLow & ~aboveHigh & kHighBits;
}

// Eight characters that are all hex digits, as their four bytes in bytes
// 0, 2, 4 and 6 of pairs (the first pair least significant). False when
// any of them is no digit: the pairs then take the rule above.
bool DecodeEightDigits(const char* chars, uint64_t& pairs) {
  const uint64_t word = LoadWord64(chars);
  if ((word & kHighBits) != 0) return false;
  const uint64_t digits = BytesInRange(word, '0', '9');
  const uint64_t letters = BytesInRange(word | kEachByte * 0x20, 'a', 'f');  // either case
  if ((digits | letters) != kHighBits) return false;
  // '0'..'9' are 0x30..0x39, 'A'..'F' and 'a'..'f' end in 1..6: add 9 there.
  const uint64_t values = (word & kEachByte * 0x0F) + (letters >> 7) * 9;
  // Byte 2i becomes value 2i times 16 plus value 2i + 1.
  pairs = (values << 4) | (values >> 8);
  return true;
}

// Four pairs that are not all digits, by the rule; rare on the wire.
[[gnu::noinline, gnu::cold]] void ReadFourPairs(const char* chars, uint8_t* bytes) {
  for (int n = 0; n < 4; ++n) bytes[n] = PairValue(chars[2 * n], chars[2 * n + 1]);
}

// Reads the cipher text into bytes, two characters each (a lone last one
// by itself); returns their number, at most half of the text rounded up.
std::size_t ReadHex(std::string_view hex, uint8_t* bytes) {
  const std::size_t pairs = hex.size() / 2;
  std::size_t i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const char* chars = hex.data() + 2 * i;
    uint64_t four;
    if (DecodeEightDigits(chars, four)) {
      for (int n = 0; n < 4; ++n) bytes[i + n] = static_cast<uint8_t>(four >> (16 * n));
    } else {
      ReadFourPairs(chars, bytes + i);
    }
  }
  for (; i < pairs; ++i) bytes[i] = PairValue(hex[2 * i], hex[2 * i + 1]);
  if (hex.size() % 2 != 0) bytes[i++] = LastValue(hex.back());
  return i;
}

// Appends the nonzero bytes of a block at out; returns the new end.
char* AppendNonzero(const uint8_t* block, char* out) {
  if (!HasZeroByte(LoadWord64(block)) && !HasZeroByte(LoadWord64(block + 8)) &&
      !HasZeroByte(LoadWord64(block + 16)) && !HasZeroByte(LoadWord64(block + 24))) {
    std::memcpy(out, block, kBlockSize);
    return out + kBlockSize;
  }
  // Every byte is stored, but only a nonzero one advances the end, so a
  // zero lands on the cleared output.
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    *out = static_cast<char>(block[i]);
    out += block[i] != 0 ? 1 : 0;
  }
  return out;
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
#pragma GCC unroll 8
    for (uint8_t byte : block) out = std::copy_n(kHexPairs[byte].data(), 2, out);
  }
}

void DecryptText(std::string_view hex, const uint8_t* key, TextCipherOutput output) {
  // At most 127 blocks: 4064 bytes, so the NUL stays within output.
  hex = UpToNul(hex.substr(0, kMaxCipherText));
  std::array<uint8_t, kTextCipherBufferSize> work;
  const std::size_t length = ReadHex(hex, work.data());
  // The last block is completed with zero bytes.
  const std::size_t blocksEnd = (length + kBlockSize - 1) / kBlockSize * kBlockSize;
  std::fill(work.begin() + length, work.begin() + blocksEnd, 0);

  // The input is read completely: output may be cleared even if it holds it.
  std::fill(output.begin(), output.end(), '\0');
  rijndael::ExpandKey(8, 8, key);
  // The output never gets ahead of the bytes decrypted, at most 4064.
  char* out = output.data();
  for (std::size_t pos = 0; pos < blocksEnd; pos += kBlockSize) {
    uint8_t* block = work.data() + pos;
    rijndael::DecryptBlock(block);
    out = AppendNonzero(block, out);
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
