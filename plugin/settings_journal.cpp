#include "plugin/settings_journal.h"

#include <cstdint>
#include <cstdio>

#include "plugin/journal.h"
#include "plugin/settings.h"

namespace velmora {
namespace {

const char* PinName(const ServerKeyPin& pin) {
  switch (pin.state) {
    case ServerKeyPin::State::kSet:
      return pin.hasNext ? "set next-pin=set" : "set";
    case ServerKeyPin::State::kMalformed:
      return "malformed";
    case ServerKeyPin::State::kNone:
      break;
  }
  return "none";
}

// After a time limit's value: nothing when the file set it, "(default)"
// when it was absent, "(clamped)" when the file's value was out of range.
const char* SourceMark(LimitSource source) {
  switch (source) {
    case LimitSource::kDefault:
      return "(default)";
    case LimitSource::kClamped:
      return "(clamped)";
    case LimitSource::kFile:
      break;
  }
  return "";
}

}  // namespace

void JournalSettingsInForce() {
  char text[256] = {};  // the longest line is under 160 characters
  std::snprintf(text, sizeof text,
                "settings server-address-source=%s port=%u connect-timeout=%ld%s "
                "answer-timeout=%ld%s pin=%s",
                g_settings.ServerAddressProvisioned ? "registry" : "default",
                static_cast<unsigned>(static_cast<uint16_t>(g_settings.PortNumber)),
                static_cast<long>(g_settings.ConnectTimeout),
                SourceMark(g_settings.ConnectTimeoutSource),
                static_cast<long>(g_settings.AnswerTimeout),
                SourceMark(g_settings.AnswerTimeoutSource), PinName(g_settings.ServerKey));
  JournalStartUp(text);
  if (g_settings.ServerKey.state == ServerKeyPin::State::kMalformed) {
    JournalStartUp(
        "pin-malformed ServerKeySHA256 is not one or two pins of 64 hex digits: every transaction "
        "is refused (-11012)");
  }
}

}  // namespace velmora
