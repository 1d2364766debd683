// The registry values that the installer may own, HKLM\SOFTWARE\Velmora
// ServerAddress and ServerKeySHA256, and what each run does with them.
// Beside each value the installer keeps a marker under
// HKLM\SOFTWARE\Velmora\Installer, of the same name, holding the data it
// wrote: the value is the installer's while it is present and equal to its
// marker. A value written by hand (no marker, or other data than the
// marker's) is changed or removed only by a property that names it. A
// marker never stays without its value: every run writes it with the
// value or removes it.
//
// The releases before markers held the data count as the installer too: a
// value is theirs when the component that wrote it is still installed for
// one of them, and, for 1.2.0, which marked its values "1", that marker is
// there (1.1.0 wrote none). Pure, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::installer {

// What a run knows of one value before it changes anything.
struct ValueFacts {
  std::optional<std::string> given;    // the property, when given (and checked)
  std::optional<std::string> current;  // the value, when present as a string
  std::optional<std::string> marker;   // its marker, when present as a string
  // Its component is installed for a release being replaced that ...
  bool unmarkedReleaseWrote = false;  // ... wrote no markers (1.1.0)
  bool markingReleaseWrote = false;   // ... marked its values "1" (1.2.0)
};

// Whether the release of this product version marked its values "1" (1.2.0
// and later); a version that does not read as one is taken for such a
// release, whose values need their marker.
bool MarksItsValues(std::string_view productVersion);

// kInstall is every run but an upgrade or an uninstall: a first install, a
// repair, a change of features or values. kUpgrade replaces an older
// release, whose removal may take away values it does not own (1.1.0's
// does under Wine).
enum class Run { kInstall, kUpgrade, kUninstall };

struct ValueChange {
  enum class Kind {
    kLeave,    // the value as it is
    kWrite,    // data into the value and its marker
    kRestore,  // data into the value, as it was before the run; no marker
    kRemove,   // the value removed
  };
  Kind kind = Kind::kLeave;
  std::string data;  // kWrite, kRestore
  friend bool operator==(const ValueChange&, const ValueChange&) = default;
};

// The property value that removes the value ("none").
inline constexpr std::string_view kRemoveValue = "none";

// The value is present and the installer's.
bool Owned(const ValueFacts& facts);

// What run does with the value: a given property is written (or, "none",
// removes the value); the installer's own value is written again (an
// upgrade's removal of the older release takes it away first), or removed
// by an uninstall; any other value is left, and put back as it was after
// an upgrade. The marker is written with the value by kWrite and removed in
// every other case.
ValueChange Decide(const ValueFacts& facts, Run run);

}  // namespace velmora::installer
