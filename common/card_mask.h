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

}  // namespace common
