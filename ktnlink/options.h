// The library's process-wide transaction options, as KTNSetOptions sets
// them. The only state the library keeps between calls besides the block
// cipher's tables; like them, it is not locked: calls must not overlap.
#pragma once

#include <array>
#include <cstdint>

#include "ktnlink/interface.h"

namespace ktn {

struct TransactionOptions {
  uint32_t connectTimeoutMs = 0;  // 0: the platform's own connect
  uint32_t answerTimeoutMs = 0;   // 0: wait for an answer's first byte without limit
  std::array<uint8_t, 32> serverKeyPin{};
  bool pinned = false;  // serverKeyPin holds a pin (not all zero)
  std::array<uint8_t, 32> nextServerKeyPin{};
  bool nextPinned = false;  // nextServerKeyPin holds a second accepted key
};

// The size of the first layout of KTNOptions, with one pin: still taken.
inline constexpr uint32_t kOnePinOptionsSize = 48;

// What every transaction runs with; the defaults until KTNSetOptions.
const TransactionOptions& CurrentOptions();

// KTNSetOptions: null restores the defaults. False (nothing changed) when
// size is below 48 or reserved is not 0. size is read first and no byte at
// or past it after that: 48 to 79 set one pin, 80 or more both.
bool SetOptions(const KTNOptions* options);

// Whether a server key of this SHA-256 passes the pins of options: always
// without a pin, else when it matches either of the two that are set.
bool PinsAccept(const TransactionOptions& options, const std::array<uint8_t, 32>& keySha256);

}  // namespace ktn
