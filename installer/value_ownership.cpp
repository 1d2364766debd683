// Which registry values are the installer's, and what each run does with
// them.
#include "installer/value_ownership.h"

namespace velmora::installer {

namespace {

// What the 1.2.0 installer wrote as its marker.
constexpr std::string_view kOlderMarker = "1";

using Kind = ValueChange::Kind;

}  // namespace

bool MarksItsValues(std::string_view productVersion) {
  // Major and minor, each a decimal number before a dot.
  unsigned parts[2] = {};
  for (unsigned& part : parts) {
    const std::size_t dot = productVersion.find('.');
    const std::string_view digits = productVersion.substr(0, dot);
    if (dot == std::string_view::npos || digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return true;
    }
    for (const char c : digits) part = part * 10 + static_cast<unsigned>(c - '0');
    productVersion.remove_prefix(dot + 1);
  }
  return parts[0] > 1 || (parts[0] == 1 && parts[1] >= 2);
}

bool Owned(const ValueFacts& facts) {
  if (!facts.current) return false;
  if (facts.marker == facts.current) return true;
  if (!facts.marker) return facts.unmarkedReleaseWrote;
  return *facts.marker == kOlderMarker && facts.markingReleaseWrote;
}

ValueChange Decide(const ValueFacts& facts, Run run) {
  if (run == Run::kUninstall) return {Owned(facts) ? Kind::kRemove : Kind::kLeave, {}};
  if (facts.given == kRemoveValue) return {Kind::kRemove, {}};
  if (facts.given) return {Kind::kWrite, *facts.given};
  if (Owned(facts)) return {Kind::kWrite, *facts.current};
  if (run == Run::kUpgrade && facts.current) return {Kind::kRestore, *facts.current};
  return {Kind::kLeave, {}};
}

}  // namespace velmora::installer
