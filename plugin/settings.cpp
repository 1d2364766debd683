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

constexpr char kServerKeyValue[] = "ServerKeySHA256";

// Every key of [Settings], in the order LoadSettings reads them: a number
// with its default, or a text (default empty).
struct Setting {
  const char* key;
  int32_t defaultValue;
  int32_t PluginSettings::*number;
  char (PluginSettings::*text)[MAX_PATH];
};
constexpr Setting kSettings[] = {
    {"PortNumber", ktn::kDefaultServerPort, &PluginSettings::PortNumber, nullptr},
    {"CustomerNumber", 1, &PluginSettings::CustomerNumber, nullptr},
    {"TerminalID", 1, &PluginSettings::TerminalID, nullptr},
    {"AccountType", 0, &PluginSettings::AccountType, nullptr},
    {"BillType", kDefaultBillType, &PluginSettings::BillType, nullptr},
    {"ConnectTimeout", 0, &PluginSettings::ConnectTimeout, nullptr},
    {"AnswerTimeout", 0, &PluginSettings::AnswerTimeout, nullptr},
    {"JournalFile", 0, nullptr, &PluginSettings::JournalFile},
};

// A registry value of HKLM\SOFTWARE\Velmora, as far as it was there.
struct RegistryText {
  enum class Found { kAbsent, kText, kOther };  // kOther: not a REG_SZ, or too long
  Found found = Found::kAbsent;
  char text[128] = {};
};

// A REG_SZ that fits with its NUL in 128 bytes. A REG_SZ is not always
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

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits, either case, and not all zero (which the library takes
// for no pin at all); anything else present is malformed.
ServerKeyPin ParsePin(const RegistryText& value) {
  ServerKeyPin pin;
  if (value.found == RegistryText::Found::kAbsent) return pin;
  pin.state = ServerKeyPin::State::kMalformed;
  if (value.found != RegistryText::Found::kText) return pin;
  const std::string_view text(value.text);
  if (text.size() != 2 * sizeof pin.sha256) return pin;
  uint8_t any = 0;
  for (std::size_t i = 0; i < sizeof pin.sha256; ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return pin;
    pin.sha256[i] = static_cast<uint8_t>(high << 4 | low);
    any |= pin.sha256[i];
  }
  if (any != 0) pin.state = ServerKeyPin::State::kSet;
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
  static_assert(sizeof address.text == sizeof g_settings.ServerAddress);
  if (address.found == RegistryText::Found::kText && address.text[0] != '\0') {
    std::memcpy(g_settings.ServerAddress, address.text, sizeof address.text);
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
    if (setting.number != nullptr) {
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
