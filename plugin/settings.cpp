// The plug-in's settings: read at load from Velmora.ini beside the
// plug-in, the pin and the time limits again before each transaction; the
// server address and the pin come from the machine's registry, not from
// the INI file, so that whoever may edit the INI file cannot redirect the
// station's payments.
#include "plugin/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/pin_text.h"
#include "common/win32_handles.h"
#include "plugin/settings_table.h"

namespace velmora {

PluginSettings g_settings{};

namespace {

constexpr char kSettingsFileName[] = "Velmora.ini";
constexpr char kSettingsSection[] = "Settings";
constexpr char kDefaultServerAddress[] = "127.0.0.1";

// Where an installer provisions the transaction server's address.
constexpr char kProvisioningKey[] = "SOFTWARE\\Velmora";
constexpr char kServerAddressValue[] = "ServerAddress";

constexpr char kServerKeyValue[] = "ServerKeySHA256";

// A registry value of HKLM\SOFTWARE\Velmora, as far as it was there. 256
// bytes hold the longest value read: two pins and their comma (129).
struct RegistryText {
  enum class Found {
    kAbsent,
    kText,
    kOther,       // present, but not a REG_SZ, or too long
    kUnreadable,  // the platform could not read it
  };
  Found found = Found::kAbsent;
  char text[256] = {};
};

// A REG_SZ that fits with its NUL in 256 bytes. A REG_SZ is not always
// stored with its NUL: the text ends at the first NUL within the bytes
// read, or at their end, and must leave room for one.
RegistryText ReadRegistryText(HKEY key, const char* name) {
  RegistryText result;
  char value[sizeof result.text] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof value;  // bytes; the system writes at most this many
  const LONG status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  if (status == ERROR_FILE_NOT_FOUND) return result;
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
    result.found = RegistryText::Found::kUnreadable;
    return result;
  }
  result.found = RegistryText::Found::kOther;
  if (status != ERROR_SUCCESS || type != REG_SZ) return result;  // ERROR_MORE_DATA: too long
  const std::size_t length = strnlen(value, std::min<std::size_t>(size, sizeof value));
  if (length >= sizeof value) return result;
  std::memcpy(result.text, value, length);
  result.found = RegistryText::Found::kText;
  return result;
}

// One pin, or two separated by one comma (common/pin_text.h). Anything
// else present is malformed, with neither kept; so is a value that could
// not be read at all.
ServerKeyPin ParsePin(const RegistryText& value) {
  ServerKeyPin pin;
  if (value.found == RegistryText::Found::kAbsent) return pin;
  pin.state = ServerKeyPin::State::kMalformed;
  if (value.found != RegistryText::Found::kText) return pin;
  const std::optional<common::PinText> parsed = common::ParsePinText(value.text);
  if (!parsed) return pin;
  pin.state = ServerKeyPin::State::kSet;
  std::memcpy(pin.sha256, parsed->sha256, sizeof pin.sha256);
  std::memcpy(pin.nextSha256, parsed->nextSha256, sizeof pin.nextSha256);
  pin.hasNext = parsed->hasNext;
  return pin;
}

// The key where an installer provisions the station, open for reading;
// empty when it is missing or cannot be opened.
platform::UniqueRegistryKey OpenProvisioningKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvisioningKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  return platform::UniqueRegistryKey(key);
}

// ServerAddress when the value is a string that fits its field (any other
// type, an over-long value or a missing key leaves the field as it is);
// ServerKey from its value.
void ProvisionFromRegistry() {
  const platform::UniqueRegistryKey key = OpenProvisioningKey();
  if (!key) return;
  const RegistryText address = ReadRegistryText(key.get(), kServerAddressValue);
  // At most 127 characters and the NUL: the field's size.
  const std::size_t length = strnlen(address.text, sizeof address.text);
  if (address.found == RegistryText::Found::kText && length != 0 &&
      length < sizeof g_settings.ServerAddress) {
    std::memcpy(g_settings.ServerAddress, address.text, length + 1);
    g_settings.ServerAddressProvisioned = true;
  }
  g_settings.ServerKey = ParsePin(ReadRegistryText(key.get(), kServerKeyValue));
}

// The pin as the registry has it now; nothing when the value (or its key)
// is absent or cannot be read.
std::optional<ServerKeyPin> ReadPresentPin() {
  const platform::UniqueRegistryKey key = OpenProvisioningKey();
  if (!key) return std::nullopt;
  const RegistryText value = ReadRegistryText(key.get(), kServerKeyValue);
  if (value.found == RegistryText::Found::kAbsent ||
      value.found == RegistryText::Found::kUnreadable) {
    return std::nullopt;
  }
  return ParsePin(value);
}

// Without a path (the plug-in's own did not fit) every key takes its
// default.
int32_t ReadNumber(const char* key, int32_t defaultValue) {
  if (g_settings.FilePath[0] == '\0') return defaultValue;
  // The private-profile read hands a negative value back as its unsigned
  // 32-bit form; the field takes the same 32 bits.
  return static_cast<int32_t>(
      GetPrivateProfileIntA(kSettingsSection, key, defaultValue, g_settings.FilePath));
}

// A time limit in seconds: the value's leading decimal number (blanks
// before it skipped, an optional sign), read without overflow and held to
// 0 to kLongestTimeoutSeconds; source says whether it was outside, or
// absent or empty (the default). No number at all reads as 0, as the
// private-profile integer read gives it.
int32_t ReadSeconds(const char* key, int32_t defaultValue, LimitSource& source) {
  source = LimitSource::kDefault;
  if (g_settings.FilePath[0] == '\0') return defaultValue;
  char text[64] = {};  // a longer value is cut: its first 63 characters decide
  const DWORD length =
      GetPrivateProfileStringA(kSettingsSection, key, "", text, sizeof text, g_settings.FilePath);
  std::string_view value(text, std::min<std::size_t>(length, sizeof text - 1));
  if (value.empty()) return defaultValue;
  source = LimitSource::kFile;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  bool negative = false;
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  int32_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') break;
    // Past the limit the value is held there; more digits cannot bring it back.
    seconds = std::min(seconds * 10 + (c - '0'), kLongestTimeoutSeconds + 1);
  }
  if (negative && seconds > 0) {
    source = LimitSource::kClamped;
    return 0;
  }
  if (seconds > kLongestTimeoutSeconds) {
    source = LimitSource::kClamped;
    return kLongestTimeoutSeconds;
  }
  return seconds;
}

void ReadTimeLimit(const Setting& setting) {
  g_settings.*setting.number =
      ReadSeconds(setting.key, setting.defaultValue, g_settings.*setting.source);
}

// What a transaction takes from the settings that are read again before
// it: the pin, and each time limit with where it came from.
bool SameTransactionSettings(const PluginSettings& a, const PluginSettings& b) {
  if (!(a.ServerKey == b.ServerKey)) return false;
  return std::all_of(std::begin(kSettings), std::end(kSettings), [&](const Setting& setting) {
    return setting.source == nullptr ||
           (a.*setting.number == b.*setting.number && a.*setting.source == b.*setting.source);
  });
}

void ReadText(const char* key, char (&text)[MAX_PATH]) {
  text[0] = '\0';
  if (g_settings.FilePath[0] == '\0') return;
  GetPrivateProfileStringA(kSettingsSection, key, "", text, sizeof text, g_settings.FilePath);
}

}  // namespace

void LocateSettingsFile(std::string_view directory) {
  g_settings.FilePath[0] = '\0';
  if (directory.empty()) return;
  const int written =
      std::snprintf(g_settings.FilePath, sizeof g_settings.FilePath, "%.*s%s",
                    static_cast<int>(directory.size()), directory.data(), kSettingsFileName);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof g_settings.FilePath) {
    g_settings.FilePath[0] = '\0';  // would not fit in 255 characters
  }
}

void LoadSettings() {
  ProvisionFromRegistry();
  if (g_settings.ServerAddress[0] == '\0') {
    std::memcpy(g_settings.ServerAddress, kDefaultServerAddress, sizeof kDefaultServerAddress);
  }
  for (const Setting& setting : kSettings) {
    if (setting.source != nullptr) {
      ReadTimeLimit(setting);
    } else if (setting.number != nullptr) {
      g_settings.*setting.number = ReadNumber(setting.key, setting.defaultValue);
    } else {
      ReadText(setting.key, g_settings.*setting.text);
    }
  }
}

bool RereadTransactionSettings() {
  const PluginSettings before = g_settings;
  if (const std::optional<ServerKeyPin> pin = ReadPresentPin()) g_settings.ServerKey = *pin;
  for (const Setting& setting : kSettings) {
    if (setting.source != nullptr) ReadTimeLimit(setting);
  }
  return !SameTransactionSettings(before, g_settings);
}

BOOL WriteSetting(int32_t PluginSettings::*field, int32_t value) {
  const auto setting = std::find_if(std::begin(kSettings), std::end(kSettings),
                                    [field](const Setting& s) { return s.number == field; });
  if (setting == std::end(kSettings) || g_settings.FilePath[0] == '\0') return FALSE;
  char text[16] = {};  // "-2147483648" and the NUL fit
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return WritePrivateProfileStringA(kSettingsSection, setting->key, text, g_settings.FilePath);
}

}  // namespace velmora
