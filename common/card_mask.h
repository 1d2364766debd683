// A card ID as a journal, a tool's output or a log may show it: never
// whole, and never most of a short one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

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

// text with every occurrence of cardID in it masked: a server's text may
// quote the card it answers for, and what shows a server's text must not
// show the card whole.
inline std::string MaskCardIn(std::string_view text, std::string_view cardID) {
  std::string out(text);
  if (cardID.size() < kShortestCardSought) return out;
  const std::string masked = MaskCard(cardID);
  for (std::size_t at = out.find(cardID); at != std::string::npos;
       at = out.find(cardID, at + masked.size())) {
    out.replace(at, cardID.size(), masked);
  }
  return out;
}

}  // namespace common
