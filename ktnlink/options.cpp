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
  // Only the fields of this layout are read: a caller with a larger record
  // may have more after them.
  KTNOptions given{};
  std::memcpy(&given, options, sizeof given);
  if (given.size < sizeof(KTNOptions) || given.reserved != 0) return false;
  TransactionOptions next;
  next.connectTimeoutMs = given.connectTimeoutMs;
  next.answerTimeoutMs = given.answerTimeoutMs;
  std::copy(std::begin(given.serverKeySha256), std::end(given.serverKeySha256),
            next.serverKeyPin.begin());
  next.pinned = std::any_of(next.serverKeyPin.begin(), next.serverKeyPin.end(),
                            [](uint8_t b) { return b != 0; });
  g_options = next;
  return true;
}

}  // namespace ktn
