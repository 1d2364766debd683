// What the installer's checking action hands to the action that writes,
// which runs later, in the installer's script, and sees nothing but one
// text: the run, the change of each registry value that the installer may
// own (installer/value_ownership.h), and the Velmora.ini keys to write.
//
//   RUN;NAME=L;NAME=R;NAME=WHEX;NAME=PHEX;KEY:HEX
// RUN is "install", "upgrade" or "uninstall"; NAME=L leaves the value,
// =R removes it, =W writes the data (hex) into it and its marker, =P puts
// the data back without a marker; KEY:HEX writes the text (hex) as the key
// of Velmora.ini [Settings]. Names and keys are letters and digits. Pure,
// no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/value_ownership.h"

namespace velmora::installer {

struct PlannedChange {
  std::string name;  // the registry value's
  ValueChange change;
  friend bool operator==(const PlannedChange&, const PlannedChange&) = default;
};

struct PlannedSetting {
  std::string key;  // of Velmora.ini [Settings]
  std::string text;
  friend bool operator==(const PlannedSetting&, const PlannedSetting&) = default;
};

struct Plan {
  Run run = Run::kInstall;
  std::vector<PlannedChange> values;
  std::vector<PlannedSetting> settings;
  friend bool operator==(const Plan&, const Plan&) = default;
};

std::string EncodePlan(const Plan& plan);

// None for any text that EncodePlan does not write.
std::optional<Plan> DecodePlan(std::string_view text);

}  // namespace velmora::installer
