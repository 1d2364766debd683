// A card ID as a tool's output or log may show it: never whole.
#pragma once

#include <string>
#include <string_view>

namespace common {

// "****" and the card ID's last four characters, or "****" alone when it
// has no more than four.
inline std::string MaskCard(std::string_view cardID) {
  if (cardID.size() <= 4) return "****";
  return "****" + std::string(cardID.substr(cardID.size() - 4));
}

}  // namespace common
