// Exact decimal formatting of a balance in cents. Scaling the cents by a
// floating-point 0.01 and printing with "%.2f" loses the last cent (or
// more) once the balance needs more digits than the float constant holds;
// splitting the integer into whole units and cents never does.
#include "plugin/balance_text.h"

#include <cstdio>

namespace velmora {

std::size_t FormatBalanceText(int32_t cents, char* out, std::size_t size) {
  const bool negative = cents < 0;
  // The magnitude in unsigned arithmetic: -2147483648 has no int32_t
  // counterpart, but 0u - 0x80000000u is 2147483648.
  const uint32_t magnitude =
      negative ? 0u - static_cast<uint32_t>(cents) : static_cast<uint32_t>(cents);
  const unsigned long units = magnitude / 100u;
  const unsigned long hundredths = magnitude % 100u;
  const int length = std::snprintf(out, size, "Available balance = %s%lu.%02lu",
                                   negative ? "-" : "", units, hundredths);
  return length < 0 ? 0 : static_cast<std::size_t>(length);
}

}  // namespace velmora
