// A text from outside (a server's message, a line of a file) as a terminal
// may safely show it: every byte that is not printable ASCII (the control
// bytes, 0x7F, and 0x80 and above) is written as \xHH, so that no escape
// sequence (ESC[2J, an 8-bit CSI, NEL) reaches the terminal. The other
// bytes, the backslash among them, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace common {

inline std::string PrintableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace common
