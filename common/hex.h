// Hexadecimal digits both ways, for every place that writes or reads them:
// the wire's envelope and cipher text, key fingerprints, settings, the
// simulator and the tools. Pure, header only, no I/O; built for the host
// and for Win32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sse2.h"

namespace ktn::hex {

enum class Letters { kUpper, kLower };

inline constexpr uint8_t kNotDigit = 0xFF;

// Each character's value as a hexadecimal digit, either case, or kNotDigit.
inline constexpr std::array<uint8_t, 256> kDigitValue = [] {
  std::array<uint8_t, 256> value{};
  value.fill(kNotDigit);
  for (int d = 0; d < 10; ++d) value['0' + d] = static_cast<uint8_t>(d);
  for (int d = 0; d < 6; ++d) {
    value['A' + d] = static_cast<uint8_t>(10 + d);
    value['a' + d] = static_cast<uint8_t>(10 + d);
  }
  return value;
}();

constexpr uint8_t DigitValue(char c) { return kDigitValue[static_cast<uint8_t>(c)]; }

namespace detail {

using Pairs = std::array<std::array<char, 2>, 256>;

constexpr Pairs MakePairs(const char (&digits)[17]) {
  Pairs pairs{};
  for (int v = 0; v < 256; ++v) pairs[v] = {digits[v >> 4], digits[v & 0x0F]};
  return pairs;
}

// Each byte's two digits, the high digit first.
inline constexpr Pairs kUpperPairs = MakePairs("0123456789ABCDEF");
inline constexpr Pairs kLowerPairs = MakePairs("0123456789abcdef");

// Each character's value as the high or the low digit of a pair: the
// digit's value times 16, or the digit's value; 0x100 when the character is
// none, which no digit's value hides.
constexpr std::array<uint16_t, 256> MakeDigitValues(int shift) {
  std::array<uint16_t, 256> value{};
  for (int c = 0; c < 256; ++c) {
    const uint8_t digit = kDigitValue[c];
    value[c] = digit == kNotDigit ? 0x100 : static_cast<uint16_t>(digit << shift);
  }
  return value;
}
inline constexpr std::array<uint16_t, 256> kHighValue = MakeDigitValues(4);
inline constexpr std::array<uint16_t, 256> kLowValue = MakeDigitValues(0);

}  // namespace detail

// Encode and DecodePairs in two forms that give the same results: plain code
// for any processor, and on x86 SSE2 for 16 bytes at a time, which MUST run
// only where ProcessorHasSse2(). The forms after them take SSE2 where the
// build assumes it.
namespace plain {

// A byte's two digits in one copy.
inline char* Encode(std::span<const uint8_t> bytes, char* out, Letters letters = Letters::kUpper) {
  const detail::Pairs& pairs =
      letters == Letters::kUpper ? detail::kUpperPairs : detail::kLowerPairs;
  for (const uint8_t byte : bytes) {
    std::memcpy(out, pairs[byte].data(), 2);
    out += 2;
  }
  return out;
}

// The pairs' values go out before they are known to be digits: one test at
// the end, of every value ORed together, where a test for each pair costs a
// branch each.
inline bool DecodePairs(const char* chars, std::size_t count, uint8_t* bytes) {
  unsigned values = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned value = detail::kHighValue[static_cast<uint8_t>(chars[2 * i])] |
                           detail::kLowValue[static_cast<uint8_t>(chars[2 * i + 1])];
    values |= value;
    bytes[i] = static_cast<uint8_t>(value);
  }
  return values <= 0xFF;
}

}  // namespace plain

#if defined(KTN_SSE2_FORMS)
namespace sse2 {

// The digits' values of 16 characters; false when any is no digit.
KTN_SSE2 inline bool Nibbles(__m128i c, __m128i& value) {
  const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  // Signed compares: characters from 0x80 on are negative and fail both.
  const __m128i isDigit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
  const __m128i isLetter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  const __m128i letter = _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10));
  value = _mm_or_si128(_mm_and_si128(isDigit, digit), _mm_and_si128(isLetter, letter));
  return _mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) == 0xFFFF;
}

// Eight bytes from the values of 16 characters, high digit first, as
// 16-bit lanes.
KTN_SSE2 inline __m128i Join(__m128i value) {
  const __m128i high = _mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00FF)), 4);
  return _mm_or_si128(high, _mm_srli_epi16(value, 8));
}

// The digits of 16 bytes' nibbles (one a byte, 0 to 15).
KTN_SSE2 inline __m128i DigitsOf(__m128i nibbles, char firstLetter) {
  const __m128i isLetter = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  const __m128i offset =
      _mm_and_si128(isLetter, _mm_set1_epi8(static_cast<char>(firstLetter - '0' - 10)));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), offset);
}

KTN_SSE2 inline char* Encode(std::span<const uint8_t> bytes, char* out,
                             Letters letters = Letters::kUpper) {
  const char firstLetter = letters == Letters::kUpper ? 'A' : 'a';
  std::size_t i = 0;
  for (; i + 16 <= bytes.size(); i += 16, out += 32) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(in, 4), _mm_set1_epi8(0x0F));
    const __m128i low = _mm_and_si128(in, _mm_set1_epi8(0x0F));
    const __m128i highDigits = DigitsOf(high, firstLetter);
    const __m128i lowDigits = DigitsOf(low, firstLetter);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(highDigits, lowDigits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     _mm_unpackhi_epi8(highDigits, lowDigits));
  }
  return plain::Encode(bytes.subspan(i), out, letters);
}

KTN_SSE2 inline bool DecodePairs(const char* chars, std::size_t count, uint8_t* bytes) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i first;
    __m128i second;
    const bool firstDigits =
        Nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 2 * i)), first);
    const bool secondDigits =
        Nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 2 * i + 16)), second);
    if (!(firstDigits && secondDigits)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i),
                     _mm_packus_epi16(Join(first), Join(second)));
  }
  return plain::DecodePairs(chars + 2 * i, count - i, bytes + i);
}

}  // namespace sse2
#endif

#if defined(__SSE2__)
namespace fastest = sse2;
#else
namespace fastest = plain;
#endif

// Writes each byte as two digits at out, the high digit first; returns the
// end. out has room for 2 * bytes.size() characters; no NUL is written.
inline char* Encode(std::span<const uint8_t> bytes, char* out, Letters letters = Letters::kUpper) {
  return fastest::Encode(bytes, out, letters);
}

inline std::string Encode(std::span<const uint8_t> bytes, Letters letters = Letters::kUpper) {
  std::string text(2 * bytes.size(), '\0');
  Encode(bytes, text.data(), letters);
  return text;
}

// Reads count pairs of digits (either case) at chars into count bytes.
// False when any of the characters is no digit; bytes are then written in
// part.
inline bool DecodePairs(const char* chars, std::size_t count, uint8_t* bytes) {
  return fastest::DecodePairs(chars, count, bytes);
}

// A whole text of digits, an even number of them and nothing else; none
// otherwise.
inline std::optional<std::string> Decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes(text.size() / 2, '\0');
  if (!DecodePairs(text.data(), bytes.size(), reinterpret_cast<uint8_t*>(bytes.data()))) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace ktn::hex
