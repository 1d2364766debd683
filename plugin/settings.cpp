// The plug-in's settings: read once at load from Velmora.ini beside the
// plug-in; the server address comes from the machine's registry, not from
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
  enum class Found { kAbsent, kText, kOther };  // kOther: not a REG_SZ, or too long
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
  result.found = RegistryText::Found::kOther;
  if (status != ERROR_SUCCESS || type != REG_SZ) return result;  // ERROR_MORE_DATA: too long
  const std::size_t length = strnlen(value, std::min<std::size_t>(size, sizeof value));
  if (length >= sizeof value) return result;
  std::memcpy(result.text, value, length);
  result.found = RegistryText::Found::kText;
  return result;
}

// One pin, or two separated by one comma (common/pin_text.h). Anything
// else present is malformed, with neither kept.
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

// ServerAddress when the value is a string that fits its field (any other
// type, an over-long value or a missing key leaves the field as it is);
// ServerKey from its value.
void ProvisionFromRegistry() {
  platform::UniqueRegistryKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvisioningKey, 0, KEY_QUERY_VALUE, key.put()) !=
      ERROR_SUCCESS) {
    return;
  }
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
// 0 to kLongestTimeoutSeconds; clamped says it was outside. No number at
// all reads as 0, as the private-profile integer read gives it.
int32_t ReadSeconds(const char* key, int32_t defaultValue, bool& clamped) {
  clamped = false;
  if (g_settings.FilePath[0] == '\0') return defaultValue;
  char text[64] = {};  // a longer value is cut: its first 63 characters decide
  const DWORD length =
      GetPrivateProfileStringA(kSettingsSection, key, "", text, sizeof text, g_settings.FilePath);
  std::string_view value(text, std::min<std::size_t>(length, sizeof text - 1));
  if (value.empty()) return defaultValue;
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
    clamped = true;
    return 0;
  }
  if (seconds > kLongestTimeoutSeconds) {
    clamped = true;
    return kLongestTimeoutSeconds;
  }
  return seconds;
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
    if (setting.clamped != nullptr) {
      g_settings.*setting.number =
          ReadSeconds(setting.key, setting.defaultValue, g_settings.*setting.clamped);
    } else if (setting.number != nullptr) {
      g_settings.*setting.number = ReadNumber(setting.key, setting.defaultValue);
    } else {
      ReadText(setting.key, g_settings.*setting.text);
    }
  }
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
