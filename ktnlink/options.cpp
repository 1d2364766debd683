// Process-wide options: one record, replaced as a whole by each KTNSetOptions.
#include "ktnlink/options.h"

#include <algorithm>
#include <cstring>

namespace ktn {
namespace {

TransactionOptions g_options{};

}  // namespace

const TransactionOptions& CurrentOptions() { return g_options; }

bool SetOptions(const KTNOptions* options) {
  if (options == nullptr) {
    g_options = {};
    return true;
  }
  // size first, then no byte past it: a caller's record may end at the
  // edge of its memory. A record shorter than this layout is the one-pin
  // layout (a part of the second pin is no pin); bytes past this layout are
  // not read.
  uint32_t size = 0;
  std::memcpy(&size, options, sizeof size);
  if (size < kOnePinOptionsSize) return false;
  KTNOptions given{};
  std::memcpy(&given, options, size >= sizeof given ? sizeof given : kOnePinOptionsSize);
  if (given.reserved != 0) return false;
  TransactionOptions next;
  next.connectTimeoutMs = given.connectTimeoutMs;
  next.answerTimeoutMs = given.answerTimeoutMs;
  std::copy(std::begin(given.serverKeySha256), std::end(given.serverKeySha256),
            next.serverKeyPin.begin());
  std::copy(std::begin(given.nextServerKeySha256), std::end(given.nextServerKeySha256),
            next.nextServerKeyPin.begin());
  const auto any = [](const std::array<uint8_t, 32>& pin) {
    return std::any_of(pin.begin(), pin.end(), [](uint8_t b) { return b != 0; });
  };
  next.pinned = any(next.serverKeyPin);
  next.nextPinned = any(next.nextServerKeyPin);
  g_options = next;
  return true;
}

bool PinsAccept(const TransactionOptions& options, const std::array<uint8_t, 32>& keySha256) {
  if (!options.pinned && !options.nextPinned) return true;
  return (options.pinned && keySha256 == options.serverKeyPin) ||
         (options.nextPinned && keySha256 == options.nextServerKeyPin);
}

}  // namespace ktn
