// The test panel's balance line: exact cents for every int32_t balance.
#include "plugin/balance_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace velmora {
namespace {

std::string Format(int32_t cents) {
  char text[64];
  const std::size_t length = FormatBalanceText(cents, text, sizeof text);
  EXPECT_EQ(length, std::strlen(text));
  EXPECT_LE(length, kBalanceTextMaxLength);
  return text;
}

// The reference: the cents as a double divided by 100 lies within one part
// in 2^53 of the decimal value, far from any rounding boundary of "%.2f".
std::string Reference(int32_t cents) {
  char text[64];
  std::snprintf(text, sizeof text, "Available balance = %.2f", cents / 100.0);
  return text;
}

// Scaling by the single-precision 0.01 in double precision, the way a
// float constant folds into the product. volatile keeps the constant single.
std::string FloatScaled(int32_t cents) {
  volatile float hundredth = 0.01f;
  char text[64];
  std::snprintf(text, sizeof text, "Available balance = %.2f",
                static_cast<double>(cents) * static_cast<double>(hundredth));
  return text;
}

TEST(BalanceText, KnownBalances) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    int32_t cents;
    const char* text;
  } kCases[] = {
      {12345, "Available balance = 123.45"},
      {-150, "Available balance = -1.50"},
      {0, "Available balance = 0.00"},
      {5, "Available balance = 0.05"},
      {-5, "Available balance = -0.05"},
      {-10, "Available balance = -0.10"},
      {-1, "Available balance = -0.01"},
      {99, "Available balance = 0.99"},
      {100, "Available balance = 1.00"},
      {-100, "Available balance = -1.00"},
      {12335, "Available balance = 123.35"},
      {16777217, "Available balance = 167772.17"},
      {kMax, "Available balance = 21474836.47"},
      {kMin, "Available balance = -21474836.48"},
      {kMax - 1, "Available balance = 21474836.46"},
      {kMin + 1, "Available balance = -21474836.47"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Format(c.cents), c.text) << "cents " << c.cents;
  }
}

// Wherever the float-scaled "%.2f" text was right it is kept; where it lost
// a cent the exact value is shown instead.
TEST(BalanceText, AgreesWithTheDecimalValueAcrossTheRange) {
  int float_scaled_wrong = 0;
  auto check = [&](int32_t cents) {
    const std::string exact = Format(cents);
    ASSERT_EQ(exact, Reference(cents)) << "cents " << cents;
    if (FloatScaled(cents) != exact) ++float_scaled_wrong;
  };
  for (int32_t cents = -300000; cents <= 300000; ++cents) check(cents);
  for (int64_t cents = std::numeric_limits<int32_t>::min();
       cents <= std::numeric_limits<int32_t>::max(); cents += 65521) {
    check(static_cast<int32_t>(cents));
  }
  check(std::numeric_limits<int32_t>::max());
  // The fault being mended: large balances came out a cent or more off.
  EXPECT_GT(float_scaled_wrong, 0);
  EXPECT_EQ(FloatScaled(std::numeric_limits<int32_t>::max()), "Available balance = 21474835.99");
}

TEST(BalanceText, StaysWithinTheGivenSize) {
  char text[16];
  std::memset(text, 'x', sizeof text);
  // The whole text is 32 characters; 7 and the NUL fit.
  EXPECT_EQ(FormatBalanceText(std::numeric_limits<int32_t>::min(), text, 8), 32u);
  EXPECT_STREQ(text, "Availab");
  EXPECT_EQ(text[8], 'x');

  EXPECT_EQ(FormatBalanceText(12345, nullptr, 0), 26u);
  std::memset(text, 'x', sizeof text);
  FormatBalanceText(12345, text, 1);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(text[1], 'x');
}

}  // namespace
}  // namespace velmora
