// The balance line of the configuration dialog's test panel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// The longest text FormatBalanceText makes, without the NUL:
// "Available balance = -21474836.48".
inline constexpr std::size_t kBalanceTextMaxLength = 32;

// Writes "Available balance = <cents / 100 with two decimals>" into out,
// at most size bytes, the NUL included (a size of 0 writes nothing). The
// amount is formatted exactly from the integer cents, for every int32_t:
// 12345 gives "123.45", -5 gives "-0.05", 2147483647 gives "21474836.47".
// Returns the length of the whole text, as snprintf does.
std::size_t FormatBalanceText(int32_t cents, char* out, std::size_t size);

}  // namespace velmora
