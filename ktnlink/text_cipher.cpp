// The hex block-text cipher: ECB over 32-byte blocks with Rijndael-256
// under a 256-bit key, each cipher byte written as two upper-case hex
// digits. The key is expanded once per call; each block then goes through
// the block cipher exactly as one ktn_rnd call would take it.
#include "ktnlink/text_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/hex.h"
#include "ktnlink/rijndael.h"
#include "ktnlink/wipe.h"

namespace ktn {
namespace {

constexpr std::size_t kBlockSize = kCipherBlockLength;
constexpr std::size_t kKeySize = std::tuple_size_v<CipherKey>;
using Block = std::array<uint8_t, kBlockSize>;

// Texts end at their first NUL, as C strings do.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// One byte from a pair of characters, read as a base-16 number: the value
// of its leading hex digits, 0 when the first character is none.
uint8_t PairValue(char first, char second) {
  const uint8_t high = hex::DigitValue(first);
  const uint8_t low = hex::DigitValue(second);
  if ((high | low) < 16) return static_cast<uint8_t>(high << 4 | low);
  if (high == hex::kNotDigit) return 0;
  return high;
}

// A lone last character: its digit's value, or 0.
uint8_t LastValue(char last) {
  const uint8_t value = hex::DigitValue(last);
  return value == hex::kNotDigit ? 0 : value;
}

// Whether 32 bytes hold no zero byte: SSE2 compares 16 bytes at once (7
// instructions for the 32, where the word test below takes 20), and this
// runs once for every block decrypted and for every key.
#if defined(__SSE2__)
bool HasNoZeroByte(const uint8_t* bytes) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
  // A byte of the smaller is zero where either half has one.
  const __m128i smaller = _mm_min_epu8(first, second);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(smaller, _mm_setzero_si128())) == 0;
}
#else
// Eight bytes at a time, as one little-endian word.
constexpr uint64_t kEachByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

uint64_t LoadWord64(const uint8_t* bytes) {
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= uint64_t{bytes[i]} << (8 * i);
  return word;
}

bool HasZeroByte(uint64_t word) { return ((word - kEachByte) & ~word & kHighBits) != 0; }

bool HasNoZeroByte(const uint8_t* bytes) {
  return !HasZeroByte(LoadWord64(bytes)) && !HasZeroByte(LoadWord64(bytes + 8)) &&
         !HasZeroByte(LoadWord64(bytes + 16)) && !HasZeroByte(LoadWord64(bytes + 24));
}
#endif

// Pairs that are not all digits, by the rule; rare on the wire.
[[gnu::noinline, gnu::cold]] void ReadPairs(const char* chars, std::size_t count, uint8_t* bytes) {
  for (std::size_t n = 0; n < count; ++n) bytes[n] = PairValue(chars[2 * n], chars[2 * n + 1]);
}

// Reads the cipher text into bytes, two characters each (a lone last one
// by itself); returns their number, at most half of the text rounded up.
// A block's pairs are read as digits, and read again by the rule when any
// character among them is none.
std::size_t ReadHex(std::string_view hex, uint8_t* bytes) {
  const std::size_t pairs = hex.size() / 2;
  std::size_t i = 0;
  for (; i + kBlockSize <= pairs; i += kBlockSize) {
    const char* chars = hex.data() + 2 * i;
    if (!hex::DecodePairs(chars, kBlockSize, bytes + i)) ReadPairs(chars, kBlockSize, bytes + i);
  }
  ReadPairs(hex.data() + 2 * i, pairs - i, bytes + i);
  i = pairs;
  if (hex.size() % 2 != 0) bytes[i++] = LastValue(hex.back());
  return i;
}

// Clears the whole output with 16-byte stores laid out in full: 256 of
// them and nothing else, where a loop of 64 bytes a step spends 3 more
// instructions on every 4 stores, and a short text's call spends more on
// this clear than on anything but its blocks. Left to itself the compiler
// makes a string instruction of it, which clears 8 bytes a step.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void ClearOutput(TextCipherOutput output) {
  constexpr std::size_t kStep = 16;
  static_assert(kTextCipherBufferSize % kStep == 0);
#pragma GCC unroll 256
  for (std::size_t i = 0; i < output.size(); i += kStep) std::memset(output.data() + i, 0, kStep);
}

// Appends the nonzero bytes of a block at out; returns the new end. Inlined
// into the decryption loop, its hot path.
[[gnu::always_inline]] inline char* AppendNonzeroBytes(const uint8_t* block, char* out) {
  if (HasNoZeroByte(block)) {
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

void EncryptText(std::string_view text, const uint8_t* key, TextCipherOutput output) {
  ClearOutput(output);
  rijndael::ExpandKey(8, 8, key);
  // At most 63 blocks: 4032 digits, so the NUL stays within output.
  text = UpToNul(text.substr(0, kMaxPlainText));
  char* out = output.data();
  Block block{};
  for (std::size_t pos = 0; pos < text.size(); pos += kBlockSize) {
    const std::string_view chunk = text.substr(pos, kBlockSize);
    // Whole blocks in one copy of known size; only the last block of a
    // text may be short and need the zero bytes after it.
    if (chunk.size() == kBlockSize) {
      std::memcpy(block.data(), chunk.data(), kBlockSize);
    } else {
      block.fill(0);
      std::memcpy(block.data(), chunk.data(), chunk.size());
    }
    rijndael::EncryptBlock(block.data());
    out = hex::Encode(block, out);
  }
  Wipe(block.data(), block.size());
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
  ClearOutput(output);
  rijndael::ExpandKey(8, 8, key);
  // The output never gets ahead of the bytes decrypted, at most 4064.
  char* out = output.data();
  for (std::size_t pos = 0; pos < blocksEnd; pos += kBlockSize) {
    uint8_t* block = work.data() + pos;
    rijndael::DecryptBlock(block);
    out = AppendNonzeroBytes(block, out);
  }
  // The work buffer now holds the plain text.
  Wipe(work.data(), blocksEnd);
}

}  // namespace

CipherKey MakeKeyBlock(std::string_view keyText) {
  CipherKey key{};
  // The exchange's key text is longer than the key and has no NUL in it:
  // one test finds that out, where the search and the copy below cost
  // several times as much on every call.
  if (keyText.size() >= kKeySize &&
      HasNoZeroByte(reinterpret_cast<const uint8_t*>(keyText.data()))) {
    std::memcpy(key.data(), keyText.data(), kKeySize);
    return key;
  }
  keyText = UpToNul(keyText.substr(0, kKeySize));
  std::copy(keyText.begin(), keyText.end(), key.begin());
  return key;
}

std::size_t DecodeHex(std::string_view hex, uint8_t* bytes) { return ReadHex(hex, bytes); }

char* AppendNonzero(const uint8_t* block, char* out) { return AppendNonzeroBytes(block, out); }

void TextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                TextCipherOutput output) {
  CipherKey key = MakeKeyBlock(keyText);
  if (direction != 0) {
    EncryptText(input, key.data(), output);
  } else {
    DecryptText(input, key.data(), output);
  }
  Wipe(key.data(), key.size());
}

}  // namespace ktn
