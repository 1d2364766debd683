// The plug-in's settings: one record per process, g_settings, read from
// Velmora.ini beside the plug-in at load and written back key by key by the
// configuration dialog. The server address comes from the
// machine's registry instead, out of reach of whoever may edit the file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace velmora {

struct PluginSettings {
  char ServerAddress[128];  // provisioned, else "127.0.0.1"; never in the INI
  int32_t PortNumber;       // default 21793
  int32_t CustomerNumber;   // default 1
  int32_t TerminalID;       // default 1
  int32_t AccountType;      // default 0; read only
  int32_t BillType;         // default 6
  char FilePath[256];       // Velmora.ini in use; empty: every key at its default
};

// The process's settings. Filled by LoadSettings in process attach; the
// configuration dialog stores edited values into it.
extern PluginSettings g_settings;

// Points FilePath at Velmora.ini in directory (its last backslash
// included). A path longer than 255 characters, or an empty directory,
// leaves FilePath empty, so that every key takes its default rather than
// being read from a cut-off path.
void LocateSettingsFile(std::string_view directory);

// Provisions ServerAddress from the registry, then reads every
// key of the settings table from FilePath (defaults when absent).
void LoadSettings();

// Writes value in decimal ("%d") under the key of field into FilePath's
// [Settings]; the platform's result (0 when the file could not be written).
BOOL WriteSetting(int32_t PluginSettings::*field, int32_t value);

}  // namespace velmora
