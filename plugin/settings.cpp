// The plug-in's settings: read once at load from Velmora.ini beside the
// plug-in; the server address comes from the machine's registry, not from
// the INI file, so that whoever may edit the INI file cannot redirect the
// station's payments.
#include "plugin/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/win32_handles.h"
#include "ktnlink/interface.h"

namespace velmora {

PluginSettings g_settings{};
char SettingsFilePath[256] = {};

namespace {

constexpr char kSettingsFileName[] = "Velmora.ini";
constexpr char kDefaultServerAddress[] = "127.0.0.1";

// Where an installer provisions the transaction server's address.
constexpr char kProvisioningKey[] = "SOFTWARE\\Velmora";
constexpr char kServerAddressValue[] = "ServerAddress";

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
int32_t ReadIntSetting(const char* key, int32_t defaultValue) {
  if (SettingsFilePath[0] == '\0') return defaultValue;
  // The private-profile read hands a negative value back as its unsigned
  // 32-bit form; the field takes the same 32 bits.
  return static_cast<int32_t>(
      GetPrivateProfileIntA(kSettingsSection, key, defaultValue, SettingsFilePath));
}

}  // namespace

void BuildSettingsFilePath(HINSTANCE module) {
  SettingsFilePath[0] = '\0';
  char moduleFile[sizeof SettingsFilePath] = {};
  const DWORD length = GetModuleFileNameA(module, moduleFile, sizeof moduleFile);
  // A name that fills the buffer may have been cut short: no path then, and
  // the settings take their defaults.
  if (length == 0 || length >= sizeof moduleFile) return;
  const std::string_view file(moduleFile, length);
  const std::size_t slash = file.rfind('\\');
  const std::size_t directoryLength = slash == std::string_view::npos ? 0 : slash + 1;
  const int written =
      std::snprintf(SettingsFilePath, sizeof SettingsFilePath, "%.*s%s",
                    static_cast<int>(directoryLength), moduleFile, kSettingsFileName);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof SettingsFilePath) {
    SettingsFilePath[0] = '\0';  // would not fit in 255 characters
  }
}

void LoadSettings() {
  ProvisionServerAddress();
  if (g_settings.ServerAddress[0] == '\0') {
    std::memcpy(g_settings.ServerAddress, kDefaultServerAddress, sizeof kDefaultServerAddress);
  }
  g_settings.PortNumber = ReadIntSetting("PortNumber", ktn::kDefaultServerPort);
  g_settings.CustomerNumber = ReadIntSetting("CustomerNumber", 1);
  g_settings.TerminalID = ReadIntSetting("TerminalID", 1);
  g_settings.AccountType = ReadIntSetting("AccountType", 0);
  g_settings.BillType = ReadIntSetting("BillType", 6);
}

BOOL WriteIntSetting(const char* section, const char* key, int32_t value, const char* path) {
  char text[16] = {};  // "-2147483648" and the NUL fit
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return WritePrivateProfileStringA(section, key, text, path);
}

}  // namespace velmora
