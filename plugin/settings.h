// The plug-in's settings: one record per process, read from Velmora.ini
// beside the plug-in at load, written back key by key by the configuration
// dialog.
#pragma once

#include <windows.h>

#include <cstdint>

namespace velmora {

struct PluginSettings {
  char ServerAddress[128];  // provisioned, else "127.0.0.1"; never in the INI
  int32_t PortNumber;       // default 21793
  int32_t CustomerNumber;   // default 1
  int32_t TerminalID;       // default 1
  int32_t AccountType;      // default 0; read only
  int32_t BillType;         // default 6
};

extern PluginSettings g_settings;

// Full path of Velmora.ini, at most 255 characters.
extern char SettingsFilePath[256];

inline constexpr char kSettingsSection[] = "Settings";

// Builds SettingsFilePath beside the module's file.
void BuildSettingsFilePath(HINSTANCE module);

// Provisions ServerAddress, then reads the five keys (defaults when absent).
void LoadSettings();

// Writes value in decimal ("%d") under section/key; the platform's result.
BOOL WriteIntSetting(const char* section, const char* key, int32_t value, const char* path);

}  // namespace velmora
