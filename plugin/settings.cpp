// The plug-in's settings: read once at load from Velmora.ini beside the
// plug-in; the server address comes from the machine's registry, not from
// the INI file, so that whoever may edit the INI file cannot redirect the
// station's payments.
#include "plugin/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/win32_handles.h"
#include "ktnlink/interface.h"

namespace velmora {

PluginSettings g_settings{};

namespace {

constexpr char kSettingsFileName[] = "Velmora.ini";
constexpr char kSettingsSection[] = "Settings";
constexpr char kDefaultServerAddress[] = "127.0.0.1";

// Where an installer provisions the transaction server's address.
constexpr char kProvisioningKey[] = "SOFTWARE\\Velmora";
constexpr char kServerAddressValue[] = "ServerAddress";

// Every key of [Settings], in the order LoadSettings reads them.
struct NumberSetting {
  const char* key;
  int32_t defaultValue;
  int32_t PluginSettings::*field;
};
constexpr NumberSetting kNumberSettings[] = {
    {"PortNumber", ktn::kDefaultServerPort, &PluginSettings::PortNumber},
    {"CustomerNumber", 1, &PluginSettings::CustomerNumber},
    {"TerminalID", 1, &PluginSettings::TerminalID},
    {"AccountType", 0, &PluginSettings::AccountType},
    {"BillType", 6, &PluginSettings::BillType},
};

// Copies the REG_SZ value HKLM\SOFTWARE\Velmora ServerAddress into
// ServerAddress when it is a string that fits with its NUL in the field.
// Any other type, an over-long value or a missing key leaves the field as
// it is.
void ProvisionServerAddress() {
  platform::UniqueRegistryKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvisioningKey, 0, KEY_QUERY_VALUE, key.put()) !=
      ERROR_SUCCESS) {
    return;
  }
  char value[sizeof g_settings.ServerAddress] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof value;  // bytes; the system writes at most this many
  if (RegQueryValueExA(key.get(), kServerAddressValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS) {
    return;  // missing, or larger than the field (ERROR_MORE_DATA)
  }
  if (type != REG_SZ) return;
  // A REG_SZ is not always stored with its NUL: the text ends at the first
  // NUL within the bytes read, or at their end, and must leave room for one.
  const std::size_t stored = std::min<std::size_t>(size, sizeof value);
  const std::size_t length = strnlen(value, stored);
  if (length >= sizeof value) return;
  std::memcpy(g_settings.ServerAddress, value, length);
  g_settings.ServerAddress[length] = '\0';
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
  ProvisionServerAddress();
  if (g_settings.ServerAddress[0] == '\0') {
    std::memcpy(g_settings.ServerAddress, kDefaultServerAddress, sizeof kDefaultServerAddress);
  }
  for (const NumberSetting& setting : kNumberSettings) {
    g_settings.*setting.field = ReadNumber(setting.key, setting.defaultValue);
  }
}

BOOL WriteSetting(int32_t PluginSettings::*field, int32_t value) {
  const auto setting = std::find_if(std::begin(kNumberSettings), std::end(kNumberSettings),
                                    [field](const NumberSetting& s) { return s.field == field; });
  if (setting == std::end(kNumberSettings) || g_settings.FilePath[0] == '\0') return FALSE;
  char text[16] = {};  // "-2147483648" and the NUL fit
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return WritePrivateProfileStringA(kSettingsSection, setting->key, text, g_settings.FilePath);
}

}  // namespace velmora
