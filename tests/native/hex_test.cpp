// The hex helper: both letter cases, every length around the 16-byte
// steps of its vector form, and every way a text is not hex; the plain form
// and the SSE2 form (where the processor has it) alike.
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ktn::hex {
namespace {

std::vector<uint8_t> Bytes(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 250);
  return bytes;
}

// One byte at a time, the slow way.
std::string Expected(const std::vector<uint8_t>& bytes, const char* digits) {
  std::string text;
  for (const uint8_t b : bytes) text += {digits[b >> 4], digits[b & 0x0F]};
  return text;
}

// Encode and DecodePairs in one of their forms.
struct Form {
  const char* name;
  char* (*encode)(std::span<const uint8_t>, char*, Letters);
  bool (*decodePairs)(const char*, std::size_t, uint8_t*);

  std::string Encode(const std::vector<uint8_t>& bytes, Letters letters) const {
    std::string text(2 * bytes.size(), '\0');
    EXPECT_EQ(encode(bytes, text.data(), letters), text.data() + text.size()) << name;
    return text;
  }

  // The bytes of a text of whole pairs, or none.
  std::optional<std::vector<uint8_t>> Decode(std::string_view text) const {
    std::vector<uint8_t> bytes(text.size() / 2);
    if (!decodePairs(text.data(), bytes.size(), bytes.data())) return std::nullopt;
    return bytes;
  }
};

// The forms this processor runs.
std::vector<Form> Forms() {
  std::vector<Form> forms = {{"plain", plain::Encode, plain::DecodePairs}};
#if defined(KTN_SSE2_FORMS)
  if (ProcessorHasSse2()) forms.push_back({"sse2", sse2::Encode, sse2::DecodePairs});
#endif
  return forms;
}

TEST(Hex, EncodeAndDecodeEveryLength) {
  for (const Form& form : Forms()) {
    for (std::size_t count = 0; count <= 70; ++count) {
      SCOPED_TRACE(testing::Message() << form.name << ", " << count << " bytes");
      const std::vector<uint8_t> bytes = Bytes(count);
      const std::string upper = form.Encode(bytes, Letters::kUpper);
      EXPECT_EQ(upper, Expected(bytes, "0123456789ABCDEF"));
      const std::string lower = form.Encode(bytes, Letters::kLower);
      EXPECT_EQ(lower, Expected(bytes, "0123456789abcdef"));
      for (const std::string& text : {upper, lower}) EXPECT_EQ(form.Decode(text), bytes);
    }
  }
  // The forms without a namespace: one of the above.
  const std::vector<uint8_t> bytes = Bytes(40);
  EXPECT_EQ(Encode(bytes, Letters::kLower), Expected(bytes, "0123456789abcdef"));
  const std::optional<std::string> decoded = Decode(Encode(bytes));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::vector<uint8_t>(decoded->begin(), decoded->end()), bytes);
}

TEST(Hex, EveryByteValue) {
  std::vector<uint8_t> all(256);
  for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
  const std::string text = Encode(all);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(2 * 0xAF, 2), "AF");
  EXPECT_EQ(text.substr(text.size() - 2), "FF");
  const std::optional<std::string> decoded = Decode(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::vector<uint8_t>(decoded->begin(), decoded->end()), all);
}

// A character that is no digit, at every place of a 40-byte text (in the
// vector form and in the tail), and the characters next to the digits.
TEST(Hex, DecodeRefusesWhatIsNoDigit) {
  const std::string good = Encode(Bytes(40));
  for (const Form& form : Forms()) {
    for (const char bad : {'\0', ' ', '/', ':', '@', 'G', '`', 'g', '\x7F', '\x80', '\xB0', '\xC1',
                           '\xE6', '\xFF'}) {
      for (std::size_t at = 0; at < good.size(); ++at) {
        std::string text = good;
        text[at] = bad;
        EXPECT_FALSE(form.Decode(text).has_value())
            << form.name << ": " << static_cast<int>(bad) << " at " << at;
      }
    }
  }
  EXPECT_FALSE(Decode("0").has_value());
  EXPECT_FALSE(Decode(good + "A").has_value());
  EXPECT_EQ(Decode(""), std::string());
  EXPECT_EQ(Decode("00fF7a"), std::string("\x00\xFF\x7A", 3));
}

TEST(Hex, DigitValue) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = kNotDigit;
    if (ch >= '0' && ch <= '9') expected = ch - '0';
    if (ch >= 'a' && ch <= 'f') expected = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') expected = ch - 'A' + 10;
    EXPECT_EQ(DigitValue(ch), expected) << c;
  }
}

}  // namespace
}  // namespace ktn::hex
