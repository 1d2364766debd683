// The hex block-text cipher: ECB over 32-byte blocks with Rijndael-256
// under a 256-bit key, each cipher byte written as two upper-case hex
// digits. The key is expanded once per call; each block then goes through
// the block cipher exactly as one ktn_rnd call would take it.
#include "ktnlink/text_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "common/hex.h"
#include "common/sse2.h"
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

// Keeps a loop of fixed-size memsets as it is written: left to itself the
// compiler makes one string instruction of it.
#if defined(__GNUC__) && !defined(__clang__)
#define KTN_STORES_AS_WRITTEN __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define KTN_STORES_AS_WRITTEN
#endif

// Appends the nonzero bytes of a block at out one by one; returns the new
// end. Every byte is stored, but only a nonzero one advances the end, so a
// zero lands on the cleared output.
inline char* AppendEachNonzero(const uint8_t* block, char* out) {
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    *out = static_cast<char>(block[i]);
    out += block[i] != 0 ? 1 : 0;
  }
  return out;
}

// The byte work in its two forms (text_cipher.h): the loops below are
// templates over one of these. The SSE2 form's functions are compiled for
// SSE2 each, so on i686 they stay calls out of the loops, which keep to the
// baseline's instructions.
//
// The output's clear runs on every call, the zero test once for every block
// decrypted and for every key; the plain form's test takes words of the
// machine's size.
struct PlainForms {
  using Word = std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>;
  static constexpr std::size_t kWordSize = sizeof(Word);
  static constexpr Word kEachByte = static_cast<Word>(0x0101010101010101);
  static constexpr Word kHighBits = static_cast<Word>(0x8080808080808080);

  static Word LoadWord(const uint8_t* bytes) {
    Word word = 0;
    for (std::size_t i = 0; i < kWordSize; ++i) word |= Word{bytes[i]} << (8 * i);
    return word;
  }

  // Whether the 32 bytes hold no zero byte.
  static bool HasNoZeroByte(const uint8_t* bytes) {
    Word zeros = 0;
    for (std::size_t i = 0; i < kBlockSize; i += kWordSize) {
      const Word word = LoadWord(bytes + i);
      zeros |= (word - kEachByte) & ~word & kHighBits;
    }
    return zeros == 0;
  }

  // Appends the nonzero bytes of a block at out; returns the new end.
  static char* AppendNonzero(const uint8_t* block, char* out) {
    if (!HasNoZeroByte(block)) return AppendEachNonzero(block, out);
    std::memcpy(out, block, kBlockSize);
    return out + kBlockSize;
  }

  // One string instruction, 4 or 8 bytes a step, which processors without
  // SSE2 already run at the speed of their cache.
  static void ClearOutput(TextCipherOutput output) { std::memset(output.data(), 0, output.size()); }

  static char* Encode(const uint8_t* block, char* out) {
    return hex::plain::Encode({block, kBlockSize}, out);
  }

  static bool DecodePairs(const char* chars, std::size_t count, uint8_t* bytes) {
    return hex::plain::DecodePairs(chars, count, bytes);
  }
};

#if defined(KTN_SSE2_FORMS)
// 16 bytes at a time: 6 instructions for the zero test of a block, where
// the plain form takes about 5 for each word.
struct Sse2Forms {
  KTN_SSE2 static bool HasNoZeroByte(__m128i first, __m128i second) {
    // A byte of the smaller is zero where either half has one.
    const __m128i smaller = _mm_min_epu8(first, second);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(smaller, _mm_setzero_si128())) == 0;
  }

  KTN_SSE2 static bool HasNoZeroByte(const uint8_t* bytes) {
    return HasNoZeroByte(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16)));
  }

  KTN_SSE2 static char* AppendNonzero(const uint8_t* block, char* out) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16));
    if (!HasNoZeroByte(first, second)) return AppendEachNonzero(block, out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), second);
    return out + kBlockSize;
  }

  // 16-byte stores laid out in full, 256 of them and nothing else, where
  // a loop of 64 bytes a step spends 3 more instructions on every 4 stores
  // and a string instruction takes 4 bytes a step: a short text's call
  // spends more on this clear than on anything but its blocks.
  KTN_SSE2 KTN_STORES_AS_WRITTEN static void ClearOutput(TextCipherOutput output) {
    static_assert(kTextCipherBufferSize % 16 == 0);
#pragma GCC unroll 256
    for (std::size_t i = 0; i < output.size(); i += 16) std::memset(output.data() + i, 0, 16);
  }

  KTN_SSE2 static char* Encode(const uint8_t* block, char* out) {
    return hex::sse2::Encode({block, kBlockSize}, out);
  }

  KTN_SSE2 static bool DecodePairs(const char* chars, std::size_t count, uint8_t* bytes) {
    return hex::sse2::DecodePairs(chars, count, bytes);
  }
};
#endif

// Pairs that are not all digits, by the rule; rare on the wire.
[[gnu::noinline, gnu::cold]] void ReadPairs(const char* chars, std::size_t count, uint8_t* bytes) {
  for (std::size_t n = 0; n < count; ++n) bytes[n] = PairValue(chars[2 * n], chars[2 * n + 1]);
}

// The lone last character of a text of odd length after its pairs at
// bytes; returns the number of bytes.
std::size_t ReadLast(std::string_view hex, uint8_t* bytes) {
  const std::size_t pairs = hex.size() / 2;
  if (hex.size() % 2 == 0) return pairs;
  bytes[pairs] = LastValue(hex.back());
  return pairs + 1;
}

// Reads the cipher text into bytes, two characters each (a lone last one
// by itself); returns their number, at most half of the text rounded up.
// The pairs are read as digits, and read again by the rule when any
// character among them is none.
template <class Forms>
std::size_t ReadHex(std::string_view hex, uint8_t* bytes) {
  const std::size_t pairs = hex.size() / 2;
  if (!Forms::DecodePairs(hex.data(), pairs, bytes)) ReadPairs(hex.data(), pairs, bytes);
  return ReadLast(hex, bytes);
}

// ReadHex of the text up to its first NUL. Cipher text of digits alone,
// the usual, is read in one pass, which also finds that it has no NUL; any
// other is cut at its NUL and read again.
template <class Forms>
std::size_t ReadHexUpToNul(std::string_view hex, uint8_t* bytes) {
  const bool nulLast = hex.size() % 2 != 0 && hex.back() == '\0';
  if (nulLast || !Forms::DecodePairs(hex.data(), hex.size() / 2, bytes)) {
    return ReadHex<Forms>(UpToNul(hex), bytes);
  }
  return ReadLast(hex, bytes);
}

template <class Forms>
CipherKey MakeKey(std::string_view keyText) {
  CipherKey key{};
  // The exchange's key text is longer than the key and has no NUL in it:
  // one test finds that out, where the search and the copy below cost
  // several times as much on every call.
  if (keyText.size() >= kKeySize &&
      Forms::HasNoZeroByte(reinterpret_cast<const uint8_t*>(keyText.data()))) {
    std::memcpy(key.data(), keyText.data(), kKeySize);
    return key;
  }
  keyText = UpToNul(keyText.substr(0, kKeySize));
  std::copy(keyText.begin(), keyText.end(), key.begin());
  return key;
}

template <class Forms>
void EncryptText(std::string_view text, const uint8_t* key, TextCipherOutput output) {
  Forms::ClearOutput(output);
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
    out = Forms::Encode(block.data(), out);
  }
  Wipe(block.data(), block.size());
}

template <class Forms>
void DecryptText(std::string_view hex, const uint8_t* key, TextCipherOutput output) {
  // At most 127 blocks: 4064 bytes, so the NUL stays within output.
  std::array<uint8_t, kTextCipherBufferSize> work;
  const std::size_t length = ReadHexUpToNul<Forms>(hex.substr(0, kMaxCipherText), work.data());
  // The last block is completed with zero bytes.
  const std::size_t blocksEnd = (length + kBlockSize - 1) / kBlockSize * kBlockSize;
  std::fill(work.begin() + length, work.begin() + blocksEnd, 0);

  // The input is read completely: output may be cleared even if it holds it.
  Forms::ClearOutput(output);
  rijndael::ExpandKey(8, 8, key);
  // The output never gets ahead of the bytes decrypted, at most 4064.
  char* out = output.data();
  for (std::size_t pos = 0; pos < blocksEnd; pos += kBlockSize) {
    uint8_t* block = work.data() + pos;
    rijndael::DecryptBlock(block);
    out = Forms::AppendNonzero(block, out);
  }
  // The work buffer now holds the plain text.
  Wipe(work.data(), blocksEnd);
}

template <class Forms>
void RunTextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                   TextCipherOutput output) {
  CipherKey key = MakeKey<Forms>(keyText);
  if (direction != 0) {
    EncryptText<Forms>(input, key.data(), output);
  } else {
    DecryptText<Forms>(input, key.data(), output);
  }
  Wipe(key.data(), key.size());
}

// Runs run(PlainForms{}) or run(Sse2Forms{}) for the path.
template <class Run>
auto WithForms(CipherPath path, Run run) {
#if defined(KTN_SSE2_FORMS)
  if (path == CipherPath::kSse2) return run(Sse2Forms{});
#endif
  return run(PlainForms{});
}

// Asked once, when the library is loaded (before that, zero: kPlain).
const CipherPath kFastestPath = [] {
#if defined(KTN_SSE2_FORMS)
  if (ProcessorHasSse2()) return CipherPath::kSse2;
#endif
  return CipherPath::kPlain;
}();

}  // namespace

CipherPath FastestCipherPath() { return kFastestPath; }

CipherKey MakeKeyBlock(std::string_view keyText) {
  return WithForms(kFastestPath, [&]<class Forms>(Forms) { return MakeKey<Forms>(keyText); });
}

std::size_t DecodeHex(std::string_view hex, uint8_t* bytes) {
  return WithForms(kFastestPath, [&]<class Forms>(Forms) { return ReadHex<Forms>(hex, bytes); });
}

char* AppendNonzero(const uint8_t* block, char* out) {
  return WithForms(kFastestPath,
                   [&]<class Forms>(Forms) { return Forms::AppendNonzero(block, out); });
}

void TextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                TextCipherOutput output, CipherPath path) {
  WithForms(path,
            [&]<class Forms>(Forms) { RunTextCipher<Forms>(input, keyText, direction, output); });
}

void TextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                TextCipherOutput output) {
  TextCipher(input, keyText, direction, output, kFastestPath);
}

}  // namespace ktn
