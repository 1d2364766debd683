// The hex helper: both letter cases, every length around the 16-byte
// steps of its vector path, and every way a text is not hex.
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

TEST(Hex, EncodeAndDecodeEveryLength) {
  for (std::size_t count = 0; count <= 70; ++count) {
    SCOPED_TRACE(count);
    const std::vector<uint8_t> bytes = Bytes(count);
    const std::string upper = Encode(bytes);
    EXPECT_EQ(upper, Expected(bytes, "0123456789ABCDEF"));
    const std::string lower = Encode(bytes, Letters::kLower);
    EXPECT_EQ(lower, Expected(bytes, "0123456789abcdef"));
    for (const std::string& text : {upper, lower}) {
      const std::optional<std::string> decoded = Decode(text);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(std::vector<uint8_t>(decoded->begin(), decoded->end()), bytes);
    }
  }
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
// vector path and in the tail), and the characters next to the digits.
TEST(Hex, DecodeRefusesWhatIsNoDigit) {
  const std::string good = Encode(Bytes(40));
  for (const char bad :
       {'\0', ' ', '/', ':', '@', 'G', '`', 'g', '\x7F', '\x80', '\xB0', '\xC1', '\xE6', '\xFF'}) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = bad;
      EXPECT_FALSE(Decode(text).has_value()) << static_cast<int>(bad) << " at " << at;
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
