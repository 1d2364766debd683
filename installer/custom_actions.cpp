// The installer's own actions, carried in its Binary table
// (packaging/velmora.wxs):
//   CheckStationValues  immediate, before anything is written or removed:
//       refuses every given property outside what the station takes (a
//       line in the log names the property and what is expected; the run
//       ends with 1603); decides what becomes of the registry values the
//       installer may own (installer/value_ownership.h) and which
//       Velmora.ini keys are written, into the plan (StationPlan); over an
//       upgrade, asks for the tools again when a release being replaced has
//       them (KEEP_TOOLS).
//   WriteStationValues  deferred, as the system, after the files: carries
//       the plan out. Its data is "FOLDER|PLAN" (the installer's
//       PlanStationValues puts the install folder, known only once costed,
//       before the plan; a folder never holds "|").
// An uninstall removes the values that are the installer's, and every
// marker, and leaves Velmora.ini.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/win32_handles.h"
#include "installer/property_checks.h"
#include "installer/station_plan.h"
#include "installer/value_ownership.h"
#include "plugin/settings.h"

namespace {

using velmora::installer::Plan;
using velmora::installer::PlannedChange;
using velmora::installer::PlannedSetting;
using velmora::installer::PropertyRule;
using velmora::installer::Run;
using velmora::installer::ValueChange;
using velmora::installer::ValueFacts;

static_assert(velmora::installer::kLongestTimeLimit ==
              static_cast<uint32_t>(velmora::kLongestTimeoutSeconds));

constexpr char kValuesKey[] = "SOFTWARE\\Velmora";
constexpr char kMarkersKey[] = "SOFTWARE\\Velmora\\Installer";
constexpr char kPlanProperty[] = "StationPlan";
constexpr char kSettingsFileName[] = "Velmora.ini";
constexpr char kSettingsSection[] = "Settings";

// Each registry value the installer may own: its name, its property, and
// the component that wrote it in the releases before markers held their
// data (the same in 1.1.0 and 1.2.0).
struct OwnedValue {
  const char* name;
  const char* property;
  const char* olderComponent;
};
constexpr OwnedValue kOwnedValues[] = {
    {"ServerAddress", "SERVERADDRESS", "{9D2F4B6C-1E8A-4C7D-B3F5-6A0E2C4D8F35}"},
    {"ServerKeySHA256", "SERVERKEYSHA256", "{5E7A9C1D-3F2B-4A8E-9D6C-1B4F7E0A2C46}"},
};
// The markers of 1.2.0 that stand for no value: the pin's removal, and the
// tools (now asked of the release being replaced).
constexpr const char* kOlderMarkers[] = {"ServerKeySHA256Removed", "Tools"};

std::string Property(MSIHANDLE install, const char* name) {
  std::string value(64, '\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(value.size());  // characters, with room for the NUL
    const UINT status = MsiGetPropertyA(install, name, value.data(), &size);
    if (status == ERROR_MORE_DATA) {
      value.resize(size + 1);  // size: the length without the NUL
      continue;
    }
    if (status != ERROR_SUCCESS) return {};
    value.resize(size);
    return value;
  }
}

// An error: a line in the installer's log, and a message box for an
// interactive user.
void LogError(MSIHANDLE install, const std::string& text) {
  const platform::UniqueMsiHandle record(MsiCreateRecord(1));
  if (!record) return;
  MsiRecordSetStringA(record.get(), 0, "[1]");  // the text as it is, not a template
  MsiRecordSetStringA(record.get(), 1, text.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
                    record.get());
}

platform::UniqueRegistryKey OpenKey(const char* path, REGSAM access) {
  platform::UniqueRegistryKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, key.put()) != ERROR_SUCCESS) key.reset();
  return key;
}

// A REG_SZ of key; none when it is absent or of another type.
std::optional<std::string> ReadString(HKEY key, const char* name) {
  if (key == nullptr) return std::nullopt;
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  std::string text(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // The data need not end with a NUL: the text ends at the first one
  // within the bytes read, or at their end.
  text.resize(std::min<std::size_t>(size, text.size()));
  text.resize(std::string_view(text.c_str()).size());
  return text;
}

// A release that this run replaces: its product code, and whether it
// marked its values "1".
struct ReplacedRelease {
  std::string product;
  bool marksItsValues;
};

// The releases in the list that FindRelatedProducts writes ("{...};{...}"):
// none in a repair or an uninstall.
std::vector<ReplacedRelease> ReplacedReleases(MSIHANDLE install) {
  const std::string list = Property(install, "WIX_UPGRADE_DETECTED");
  std::vector<ReplacedRelease> releases;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    if (end > start) {
      std::string product = list.substr(start, end - start);
      char version[64] = {};  // "1.2.0"; a longer one fails and reads as none
      DWORD size = sizeof version;
      if (MsiGetProductInfoA(product.c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &size) !=
          ERROR_SUCCESS) {
        version[0] = '\0';
      }
      releases.push_back({std::move(product), velmora::installer::MarksItsValues(version)});
    }
    start = end + 1;
  }
  return releases;
}

// Which of the releases have the component installed, into facts.
void ReleasesThatWrote(const char* component, const std::vector<ReplacedRelease>& releases,
                       ValueFacts& facts) {
  char client[39] = {};  // a product code and its NUL: what MsiEnumClientsA writes
  for (DWORD index = 0; MsiEnumClientsA(component, index, client) == ERROR_SUCCESS; ++index) {
    for (const ReplacedRelease& release : releases) {
      if (lstrcmpiA(release.product.c_str(), client) != 0) continue;
      (release.marksItsValues ? facts.markingReleaseWrote : facts.unmarkedReleaseWrote) = true;
    }
  }
}

// Every given property that the station would not take, each logged;
// false when there is one.
bool PropertiesTaken(MSIHANDLE install) {
  bool taken = true;
  for (const PropertyRule& rule : velmora::installer::PropertyRules()) {
    const std::string value = Property(install, rule.property);
    if (value.empty() || velmora::installer::Accepts(rule, value)) continue;
    LogError(install, std::string("Velmora: ") + rule.property +
                          " is not what the station takes: expected " +
                          velmora::installer::Expected(rule) + ".");
    taken = false;
  }
  return taken;
}

// The Velmora.ini keys whose properties are given.
std::vector<PlannedSetting> GivenSettings(MSIHANDLE install) {
  std::vector<PlannedSetting> settings;
  for (const PropertyRule& rule : velmora::installer::PropertyRules()) {
    if (rule.setting == nullptr) continue;
    std::string value = Property(install, rule.property);
    if (!value.empty()) settings.push_back({rule.setting, std::move(value)});
  }
  return settings;
}

LONG WriteString(HKEY key, const char* name, const std::string& data) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>(data.size() + 1));
}

// Removes a value; one that is not there is no failure.
LONG RemoveValue(HKEY key, const char* name) {
  const LONG status = RegDeleteValueA(key, name);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Deletes a key of HKLM that holds no value and no subkey.
void RemoveKeyIfEmpty(const char* path) {
  DWORD subkeys = 0;
  DWORD values = 0;
  {
    const platform::UniqueRegistryKey key = OpenKey(path, KEY_QUERY_VALUE);
    if (!key || RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                 &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return;
    }
  }
  if (subkeys == 0 && values == 0) RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
}

// One value and its marker as planned.
LONG Change(HKEY values, HKEY markers, const PlannedChange& planned) {
  const char* name = planned.name.c_str();
  LONG status = ERROR_SUCCESS;
  switch (planned.change.kind) {
    case ValueChange::Kind::kWrite:
      status = WriteString(values, name, planned.change.data);
      return status == ERROR_SUCCESS ? WriteString(markers, name, planned.change.data) : status;
    case ValueChange::Kind::kRestore:
      status = WriteString(values, name, planned.change.data);
      break;
    case ValueChange::Kind::kRemove:
      status = RemoveValue(values, name);
      break;
    case ValueChange::Kind::kLeave:
      break;
  }
  return status == ERROR_SUCCESS ? RemoveValue(markers, name) : status;
}

UINT CarryOut(MSIHANDLE install, const std::string& folder, const Plan& plan) {
  {
    platform::UniqueRegistryKey values;
    platform::UniqueRegistryKey markers;
    const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kValuesKey, 0, nullptr, 0, access, nullptr,
                        values.put(), nullptr) != ERROR_SUCCESS ||
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMarkersKey, 0, nullptr, 0, access, nullptr,
                        markers.put(), nullptr) != ERROR_SUCCESS) {
      LogError(install, "Velmora: HKLM\\SOFTWARE\\Velmora cannot be written.");
      return ERROR_INSTALL_FAILURE;
    }
    for (const PlannedChange& planned : plan.values) {
      if (const LONG status = Change(values.get(), markers.get(), planned);
          status != ERROR_SUCCESS) {
        LogError(install, "Velmora: HKLM\\SOFTWARE\\Velmora " + planned.name +
                              " cannot be written (error " + std::to_string(status) + ").");
        return ERROR_INSTALL_FAILURE;
      }
    }
    for (const char* older : kOlderMarkers) RemoveValue(markers.get(), older);
  }
  RemoveKeyIfEmpty(kMarkersKey);
  if (plan.run == Run::kUninstall) RemoveKeyIfEmpty(kValuesKey);

  const std::string file = folder + kSettingsFileName;
  for (const PlannedSetting& setting : plan.settings) {
    if (!WritePrivateProfileStringA(kSettingsSection, setting.key.c_str(), setting.text.c_str(),
                                    file.c_str())) {
      LogError(install, "Velmora: " + file + " cannot be written (error " +
                            std::to_string(GetLastError()) + ").");
      return ERROR_INSTALL_FAILURE;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" UINT __stdcall CheckStationValues(MSIHANDLE install) {
  const std::vector<ReplacedRelease> replaced = ReplacedReleases(install);
  Plan plan;
  if (Property(install, "REMOVE") == "ALL") {
    plan.run = Run::kUninstall;
  } else {
    if (!PropertiesTaken(install)) return ERROR_INSTALL_FAILURE;
    plan.run = replaced.empty() ? Run::kInstall : Run::kUpgrade;
    plan.settings = GivenSettings(install);
  }

  const platform::UniqueRegistryKey values = OpenKey(kValuesKey, KEY_QUERY_VALUE);
  const platform::UniqueRegistryKey markers = OpenKey(kMarkersKey, KEY_QUERY_VALUE);
  for (const OwnedValue& owned : kOwnedValues) {
    ValueFacts facts;
    if (std::string given = Property(install, owned.property); !given.empty()) {
      facts.given = std::move(given);
    }
    facts.current = ReadString(values.get(), owned.name);
    facts.marker = ReadString(markers.get(), owned.name);
    ReleasesThatWrote(owned.olderComponent, replaced, facts);
    plan.values.push_back({owned.name, velmora::installer::Decide(facts, plan.run)});
  }
  MsiSetPropertyA(install, kPlanProperty, velmora::installer::EncodePlan(plan).c_str());

  // (A feature with a registry value for its key path reads as run from
  // source under Wine: 1.2.0's tools do.)
  for (const ReplacedRelease& release : replaced) {
    const INSTALLSTATE tools = MsiQueryFeatureStateA(release.product.c_str(), "Tools");
    if (tools == INSTALLSTATE_LOCAL || tools == INSTALLSTATE_SOURCE) {
      MsiSetPropertyA(install, "KEEP_TOOLS", "1");
    }
  }
  return ERROR_SUCCESS;
}

extern "C" UINT __stdcall WriteStationValues(MSIHANDLE install) {
  const std::string data = Property(install, "CustomActionData");
  const std::size_t bar = data.find('|');
  const std::optional<Plan> plan = bar == std::string::npos
                                       ? std::nullopt
                                       : velmora::installer::DecodePlan(data.substr(bar + 1));
  if (!plan) {
    LogError(install, "Velmora: the station's values were not decided.");
    return ERROR_INSTALL_FAILURE;
  }
  return CarryOut(install, data.substr(0, bar), *plan);
}
