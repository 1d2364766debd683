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
      // Two quotes in a row are one run of the card's digits.
      {"60360012345678906036001234567890", "6036001234567890", "****7890"},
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

// Besides the whole card ID: a track card ID's card number, and any run of
// 12 or more of the card's digits in a row, however its groups are joined
// (single spaces or dashes). Amounts, balances and the server's own numbers
// stay, and so do runs of fewer than 12 of the card's digits.
TEST(CardMask, TheCardNumberAndLongRunsOfItsDigitsAreMasked) {
  constexpr const char* kTrack = "6036005555666677=2512101";
  constexpr const char* kNumber = "6036001234567890";
  const struct {
    const char* text;
    const char* cardID;
    const char* shown;
  } cases[] = {
      {"card 6036005555666677 blocked", kTrack, "card ****6677 blocked"},
      {"card 6036-0055-5566-6677 blocked", kTrack, "card ****6677 blocked"},
      {"card 6036 0055 5566 6677.", kTrack, "card ****6677."},
      {"card 6036005555666677=2512101", kTrack, "card ****2101"},
      {"starts 603600555566", kTrack, "starts ****5566"},
      {"part 005555666677", kTrack, "part ****6677"},
      {"eleven 60360055556", kTrack, "eleven 60360055556"},
      {"card 6036-0012-3456-7890, balance 123.45, ref 20240115130509", kNumber,
       "card ****7890, balance 123.45, ref 20240115130509"},
      // Digits next to the card's stay: only the card's run is masked.
      {"60360012345678901250", kNumber, "****78901250"},
      {"ref 96036001234567890", kNumber, "ref 9****7890"},
      {"6036001234567890 1250", kNumber, "****7890 1250"},
      // Two separators in a row end a run: neither half has 12 digits.
      {"6036 0012  3456 7890", kNumber, "6036 0012  3456 7890"},
      {"6036001234-", kNumber, "6036001234-"},
      // A short card number of a track card ID, quoted whole.
      {"number 12345678 refused", "12345678=99", "number ****78 refused"},
      // The digits after the "=" are not the card number.
      {"2512101 and 25121012", kTrack, "2512101 and 25121012"},
      // The track's digits in a row: one run, none of it shown but its end.
      {"read 60360055556666772512101", kTrack, "read ****2101"},
      // A card ID typed with blanks is held against its digits.
      {"card 6036005555666677", "6036 0055 5566 6677", "card ****6677"},
      // A short card number is masked where it stands alone, not inside
      // another number.
      {"balance 1234 ref 81234 or 12345", "1234=5678", "balance ****4 ref 81234 or 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::MaskCardIn(c.text, c.cardID), c.shown);
  }
}

// A text that no card ID is known for (an operator's note): each run of
// twelve digits or more, however its groups are joined, is masked; shorter
// numbers (a date, a reference) stay, and so do a track's digits after "=".
TEST(CardMask, EveryCardNumberInANoteIsMasked) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"booked as 6036001234567890, ref 4711", "booked as ****7890, ref 4711"},
      {"6036 0012 3456 7890", "****7890"},
      {"6036-0012-3456-7890 on 2026-12-18", "****7890 on 2026-12-18"},
      {"track 6036005555666677=2512101", "track ****6677=2512101"},
      {"123456789012", "****9012"},                              // twelve digits: a card number
      {"12345678901 and 20261218", "12345678901 and 20261218"},  // fewer: left alone
      {"1234 5678  9012 3456", "1234 5678  9012 3456"},          // two blanks end a run
      {"6036001234567890-", "****7890-"},
      {"6036-0012-3456-7890-", "****7890-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::MaskCardNumbersIn(c.text), c.shown);
  }
}

}  // namespace
