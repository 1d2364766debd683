// A text from outside (a server's message, a line of a file) as a terminal
// or a journal line may safely show it: every byte that is not printable
// ASCII (the control bytes, 0x7F, and 0x80 and above) is written as \xHH,
// so that no escape sequence (ESC[2J, an 8-bit CSI, NEL) gets through. The
// other bytes, the backslash among them, stay as they are unless the caller
// names them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hex.h"

namespace common {

// Appends text to out by the rule above; a byte in backslashed gets a
// backslash before it, a printable byte in hexed is written as \xHH too.
inline void AppendPrintable(std::string& out, std::string_view text,
                            std::string_view backslashed = {}, std::string_view hexed = {}) {
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (backslashed.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F || hexed.find(c) != std::string_view::npos) {
      char escaped[4] = {'\\', 'x'};
      ktn::hex::Encode({&byte, 1}, escaped + 2);  // two digits, the room left
      out.append(escaped, sizeof escaped);
    } else {
      out += c;
    }
  }
}

inline std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPrintable(out, text);
  return out;
}

}  // namespace common
