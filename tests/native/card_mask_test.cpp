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

TEST(CardMask, EveryOccurrenceInATextIsMasked) {
  const struct {
    const char* text;
    const char* cardID;
    const char* shown;
  } cases[] = {
      {"card=6036001234567890 ok", "6036001234567890", "card=****7890 ok"},
      {"60360012345678906036001234567890", "6036001234567890", "****7890****7890"},
      {"no card here", "6036001234567890", "no card here"},
      {"", "6036001234567890", ""},
      // A masked form that holds the ID again is not searched again.
      {"aaaa", "aaaa", "****a"},
      // Shorter IDs would mask ordinary digits: left alone.
      {"code 123", "123", "code 123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::MaskCardIn(c.text, c.cardID), c.shown);
  }
}

}  // namespace
