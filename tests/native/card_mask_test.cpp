// The one masking rule of card IDs: "****" and at most the last four
// characters, never more than a third of the ID.
#include "common/card_mask.h"

#include <gtest/gtest.h>

namespace {

TEST(CardMask, ShowsAThirdOfTheIdAtMostFourCharacters) {
  const struct {
    const char* cardID;
    const char* masked;
  } cases[] = {
      {"6036001234567890", "****7890"},          // 16: 4
      {"6036005555666677=2512101", "****2101"},  // longer: still 4
      {"123456789012", "****9012"},              // 12: 4
      {"12345678901", "****901"},                // 11: 3, rounded down
      {"123456789", "****789"},                  // 9: 3
      {"123456", "****56"},                      // 6: 2
      {"12345", "****5"},                        // 5: 1
      {"123", "****3"},                          // 3: 1
      {"12", "****"},                            // 2: none
      {"1", "****"},
      {"", "****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cardID);
    EXPECT_EQ(common::MaskCard(c.cardID), c.masked);
  }
}

}  // namespace
