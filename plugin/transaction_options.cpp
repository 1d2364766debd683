#include "plugin/transaction_options.h"

#include <algorithm>
#include <cstring>

#include "common/win32_handles.h"
#include "ktnlink/interface.h"
#include "plugin/module_state.h"

namespace velmora {
namespace {

constexpr char kPinMismatch[] = "pin-mismatch";
constexpr char kKeyUnusable[] = "key-unusable";

// Seconds (0 to kLongestTimeoutSeconds) as the library's milliseconds.
uint32_t Milliseconds(int32_t seconds) {
  return static_cast<uint32_t>(std::clamp(seconds, 0, kLongestTimeoutSeconds)) * 1000u;
}

bool SameKey(const ServerKeySample& a, const ServerKeySample& b) {
  return a.received == b.received && a.bits == b.bits &&
         std::memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0;
}

// A key that the station's pins do not accept: only when a pin is set.
bool RefusedByPins(const ServerKeySample& key, const ServerKeyPin& pin) {
  if (pin.state != ServerKeyPin::State::kSet) return false;
  if (std::memcmp(key.sha256, pin.sha256, sizeof pin.sha256) == 0) return false;
  return !(pin.hasNext && std::memcmp(key.sha256, pin.nextSha256, sizeof pin.nextSha256) == 0);
}

}  // namespace

void BindOptionFunctions() {
  if (g_module.LibraryLoaded == 0) return;
  using platform::FindExport;
  g_module.SetOptionsFunction =
      FindExport<KTNSetOptionsFn>(g_module.LibraryModule, "KTNSetOptions");
  g_module.LastServerKeyFunction =
      FindExport<KTNLastServerKeyFn>(g_module.LibraryModule, "KTNLastServerKey");
}

OptionsOutcome ApplyTransactionOptions() {
  if (g_module.LibraryLoaded == 0) return OptionsOutcome::kLibraryNotLoaded;
  if (g_module.SetOptionsFunction == nullptr) return OptionsOutcome::kNotExported;
  KTNOptions options{};
  options.size = sizeof options;
  options.connectTimeoutMs = Milliseconds(g_settings.ConnectTimeout);
  options.answerTimeoutMs = Milliseconds(g_settings.AnswerTimeout);
  const ServerKeyPin& pin = g_settings.ServerKey;
  if (pin.state == ServerKeyPin::State::kSet) {
    static_assert(sizeof options.serverKeySha256 == sizeof pin.sha256);
    std::memcpy(options.serverKeySha256, pin.sha256, sizeof options.serverKeySha256);
    if (pin.hasNext) {
      static_assert(sizeof options.nextServerKeySha256 == sizeof pin.nextSha256);
      std::memcpy(options.nextServerKeySha256, pin.nextSha256, sizeof options.nextServerKeySha256);
    }
  }
  return g_module.SetOptionsFunction(&options) != 0 ? OptionsOutcome::kApplied
                                                    : OptionsOutcome::kRefused;
}

ServerKeySample SampleServerKey() {
  ServerKeySample sample;
  if (g_module.LastServerKeyFunction == nullptr) return sample;
  sample.received = g_module.LastServerKeyFunction(sample.sha256, &sample.bits) != 0;
  if (!sample.received) sample = ServerKeySample{};
  return sample;
}

// The library keeps the last whole key of the process and cannot be told
// to forget it, so the key it gives after a call is this call's only when
// it is not the one it gave before the call, or when it is one that the
// pins refuse: such a key ended every earlier pinned call with -11012 too,
// it is what the server sends. A key the pins accept that was already known
// before the call did not end this call; no whole key came (it stalled or
// was cut off), and the line names none.
KeyFailure KeyFailureOf(const ServerKeySample& before, const ServerKeySample& after,
                        const ServerKeyPin& pin) {
  KeyFailure failure;
  failure.reason = kKeyUnusable;
  if (!after.received) return failure;
  const bool refused = RefusedByPins(after, pin);
  if (SameKey(before, after) && !refused) return failure;
  if (refused) failure.reason = kPinMismatch;
  failure.showsKey = true;
  std::memcpy(failure.sha256, after.sha256, sizeof failure.sha256);
  return failure;
}

}  // namespace velmora
