// A card ID as a journal, a tool's output or a log may show it: never
// whole, and never most of a short one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The most characters of a card ID that are ever shown.
inline constexpr std::size_t kMostVisibleCardCharacters = 4;

// How many of a card ID's last characters its masked form shows: a third
// of its length (rounded down), at most four. 16 characters show 4, 9 show
// 3, 6 show 2, 5 show 1, 2 or fewer none.
constexpr std::size_t VisibleCardCharacters(std::size_t length) {
  return std::min(kMostVisibleCardCharacters, length / 3);
}

// "****" and the card ID's last VisibleCardCharacters characters, as they
// are (a caller that prints them escapes them as its output needs).
inline std::string MaskCard(std::string_view cardID) {
  return "****" + std::string(cardID.substr(cardID.size() - VisibleCardCharacters(cardID.size())));
}

// The shortest card ID that MaskCardIn looks for: shorter ones would mask
// ordinary digits of a text.
inline constexpr std::size_t kShortestCardSought = 4;

// The fewest of a card ID's digits in a row that a text may not show,
// however its groups are separated: a card number's first 12 digits, or
// any 12 of them in a row. Fewer are as likely an amount or a reference.
inline constexpr std::size_t kShortestDigitRunSought = 12;

namespace card_mask_detail {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every occurrence of sought in text masked, as MaskCard shows it; where
// sought begins or ends with a digit, only an occurrence with no digit
// right before or after it (the "1234" of "1234=5678" is not the end of
// the reference 81234).
inline void MaskEvery(std::string& text, std::string_view sought) {
  if (sought.size() < kShortestCardSought) return;
  const std::string masked = MaskCard(sought);
  std::size_t at = text.find(sought);
  while (at != std::string::npos) {
    const std::size_t end = at + sought.size();
    const bool digitBefore = at > 0 && IsDigit(sought.front()) && IsDigit(text[at - 1]);
    const bool digitAfter = end < text.size() && IsDigit(sought.back()) && IsDigit(text[end]);
    if (digitBefore || digitAfter) {
      at = text.find(sought, at + 1);
      continue;
    }
    text.replace(at, sought.size(), masked);
    at = text.find(sought, at + masked.size());
  }
}

// The card ID's digits alone, in their order: what a quote of its number,
// however grouped, is held against.
inline std::string DigitsOf(std::string_view cardID) {
  std::string digits;
  for (const char c : cardID) {
    if (IsDigit(c)) digits += c;
  }
  return digits;
}

// Where the digits of text from start (a digit) end: groups of digits
// joined by single spaces or dashes. The positions of the digits go into at.
inline std::size_t DigitGroupsEnd(std::string_view text, std::size_t start,
                                  std::vector<std::size_t>& at) {
  at.clear();
  std::size_t pos = start;
  while (pos < text.size()) {
    if (IsDigit(text[pos])) {
      at.push_back(pos++);
    } else if ((text[pos] == ' ' || text[pos] == '-') && pos + 1 < text.size() &&
               IsDigit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

// Which of the digits of one run of text (at their positions at) lie in a
// stretch of kShortestDigitRunSought or more that occurs in a row among
// cardID's digits. longest[j] is, for the digit being looked at, how many
// digits from it on match cardID from its character j on: the longest
// common extension, found from the last digit back.
inline std::vector<bool> DigitsOfTheCard(std::string_view text, const std::vector<std::size_t>& at,
                                         std::string_view cardID) {
  std::vector<bool> ofTheCard(at.size(), false);
  std::vector<std::size_t> longest(cardID.size() + 1, 0);
  std::vector<std::size_t> next(cardID.size() + 1, 0);
  for (std::size_t i = at.size(); i-- > 0;) {
    std::size_t best = 0;
    for (std::size_t j = cardID.size(); j-- > 0;) {
      longest[j] = cardID[j] == text[at[i]] ? next[j + 1] + 1 : 0;
      best = std::max(best, longest[j]);
    }
    if (best >= kShortestDigitRunSought) {
      std::fill(ofTheCard.begin() + static_cast<std::ptrdiff_t>(i),
                ofTheCard.begin() + static_cast<std::ptrdiff_t>(i + best), true);
    }
    std::swap(longest, next);
  }
  return ofTheCard;
}

// text with every stretch of its digits that holds kShortestDigitRunSought
// or more of cardID's digits in a row, separators left out, masked: "****"
// and its last VisibleCardCharacters digits.
inline std::string MaskDigitRuns(std::string_view text, std::string_view cardID) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> at;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!IsDigit(text[pos])) {
      out += text[pos++];
      continue;
    }
    const std::size_t end = DigitGroupsEnd(text, pos, at);
    const std::vector<bool> ofTheCard = DigitsOfTheCard(text, at, cardID);
    std::size_t digit = 0;  // the run's next digit
    while (pos < end) {
      const bool isDigit = digit < at.size() && pos == at[digit];
      if (!isDigit || !ofTheCard[digit]) {
        out += text[pos++];
        if (isDigit) ++digit;
        continue;
      }
      // A stretch of the card's digits, the separators within it dropped.
      const std::size_t first = digit;
      while (digit < at.size() && ofTheCard[digit]) ++digit;
      out += "****";
      for (std::size_t shown = digit - VisibleCardCharacters(digit - first); shown < digit;
           ++shown) {
        out += text[at[shown]];
      }
      pos = at[digit - 1] + 1;
    }
  }
  return out;
}

}  // namespace card_mask_detail

// text with the card cardID masked wherever it shows: a server's text may
// quote the card it answers for, and what shows a server's text must not
// show the card. Masked as MaskCard shows them: every occurrence of the
// whole card ID, every run of digits (in groups joined by single spaces or
// dashes) that holds kShortestDigitRunSought or more of the card ID's
// digits in a row, as "****" and its last digits (a quote of the number
// with dashes, of its first 12 digits), and a track card ID's card number
// (what comes before its "="). A card ID or card number is masked only
// where no digit adjoins it. Other numbers stay as they are.
inline std::string MaskCardIn(std::string_view text, std::string_view cardID) {
  std::string out(text);
  card_mask_detail::MaskEvery(out, cardID);
  // The digit runs before the card number: a quote of the track's digits
  // in a row ("60360055556666772512101") is one run, masked whole.
  out = card_mask_detail::MaskDigitRuns(out, card_mask_detail::DigitsOf(cardID));
  if (const std::size_t equals = cardID.find('='); equals != std::string_view::npos) {
    card_mask_detail::MaskEvery(out, cardID.substr(0, equals));
  }
  return out;
}

// text with every run of digits that may be a card number masked:
// kShortestDigitRunSought or more digits, in groups joined by single spaces
// or dashes, as "****" and its last VisibleCardCharacters digits. For a
// text that no card ID is known for: an operator's note.
inline std::string MaskCardNumbersIn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> at;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!card_mask_detail::IsDigit(text[pos])) {
      out += text[pos++];
      continue;
    }
    const std::size_t end = card_mask_detail::DigitGroupsEnd(text, pos, at);
    if (at.size() < kShortestDigitRunSought) {
      out.append(text.substr(pos, end - pos));
    } else {
      out += "****";
      for (std::size_t shown = at.size() - VisibleCardCharacters(at.size()); shown < at.size();
           ++shown) {
        out += text[at[shown]];
      }
    }
    pos = end;
  }
  return out;
}

}  // namespace common
