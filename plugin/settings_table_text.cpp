// The settings table as the packaging scripts read it: one "KEY DEFAULT"
// line a setting, in the table's order, a text's default empty. Made by the
// compiler from the table itself into a section of its own; the build
// copies that section out of the object into settings_table.txt (the object
// is never linked, so nothing of it ships).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugin/settings_table.h"

namespace velmora {
namespace {

// Writes the text to out, or only counts it when out is null; gives its
// length.
constexpr std::size_t WriteTableText(char* out) {
  std::size_t length = 0;
  const auto put = [&](char c) {
    if (out != nullptr) out[length] = c;
    ++length;
  };
  for (const Setting& setting : kSettings) {
    for (const char c : std::string_view(setting.key)) put(c);
    put(' ');
    if (setting.number != nullptr) {
      int64_t value = setting.defaultValue;
      if (value < 0) {
        put('-');
        value = -value;
      }
      char digits[10] = {};  // an int32_t's magnitude has at most 10
      std::size_t count = 0;
      do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value != 0);
      while (count > 0) put(digits[--count]);
    }
    put('\n');
  }
  return length;
}

constexpr std::size_t kTableTextLength = WriteTableText(nullptr);

constexpr std::array<char, kTableTextLength> TableText() {
  std::array<char, kTableTextLength> text{};
  WriteTableText(text.data());
  return text;
}

// In the section that the build names (KTN_SETTINGS_TABLE_SECTION); the
// object file pads it after the text with zero bytes.
[[gnu::used, gnu::section(KTN_SETTINGS_TABLE_SECTION)]] constexpr std::array<char, kTableTextLength>
    kSettingsTableText = TableText();

}  // namespace
}  // namespace velmora
