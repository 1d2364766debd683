// The plug-in's settings: one record per process, g_settings, read from
// Velmora.ini beside the plug-in at load and written back key by key by the
// configuration dialog. The server address and the pin of its key come from
// the machine's registry instead, out of reach of whoever may edit the file.
// The settings of the card-reader interface keep what was read at load; the
// pin and the time limits, this plug-in's own, are read again before each
// transaction, so that a key rotation needs no restart.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "plugin/settings_defaults.h"

namespace velmora {

// The SHA-256 of the server's key that the station insists on
// (HKLM\SOFTWARE\Velmora, ServerKeySHA256): the current key's, and while
// a fleet's key is rotated, the next key's after one comma.
struct ServerKeyPin {
  enum class State {
    kNone,       // no value: the key is not checked
    kSet,        // 64 hex digits, either case, or two such separated by one comma
    kMalformed,  // any other value: every transaction is refused, never unpinned
  };
  State state = State::kNone;
  uint8_t sha256[32] = {};      // kSet: the current key's
  uint8_t nextSha256[32] = {};  // kSet with two values: the next key's; else all zero
  bool hasNext = false;
  bool operator==(const ServerKeyPin&) const = default;
};

// The longest time limit that Velmora.ini can set, in seconds: an hour.
inline constexpr int32_t kLongestTimeoutSeconds = 3600;

// The time limits of a station whose Velmora.ini has none (or an empty
// value), in seconds: every call ends. 0, written, means no limit.
inline constexpr int32_t kDefaultConnectTimeoutSeconds = 10;
inline constexpr int32_t kDefaultAnswerTimeoutSeconds = 30;

// Where a time limit's value came from, as the journal's start line says it.
enum class LimitSource : uint8_t {
  kFile,     // the file's value
  kDefault,  // absent or empty: the default
  kClamped,  // the file's value was out of range: the nearest in range
};

struct PluginSettings {
  char ServerAddress[128];        // provisioned, else "127.0.0.1"; never in the INI
  bool ServerAddressProvisioned;  // it came from the registry
  ServerKeyPin ServerKey;         // provisioned only
  int32_t PortNumber;             // default 21793
  int32_t CustomerNumber;         // default 1
  int32_t TerminalID;             // default 1
  int32_t AccountType;            // default 0; read only
  int32_t BillType;               // default 6
  int32_t ConnectTimeout;         // seconds, 0 to 3600, default 10; 0: as the platform gives it
  int32_t AnswerTimeout;          // seconds, 0 to 3600, default 30; 0: none
  LimitSource ConnectTimeoutSource;
  LimitSource AnswerTimeoutSource;
  char JournalFile[MAX_PATH];  // as the INI has it; empty: no journal
  char FilePath[256];          // Velmora.ini in use; empty: every key at its default
};

// The process's settings. Filled by LoadSettings in process attach; the
// configuration dialog stores edited values into it.
extern PluginSettings g_settings;

// Points FilePath at Velmora.ini in directory (its last backslash
// included). A path longer than 255 characters, or an empty directory,
// leaves FilePath empty, so that every key takes its default rather than
// being read from a cut-off path.
void LocateSettingsFile(std::string_view directory);

// Provisions ServerAddress and ServerKey from the registry, then reads
// every key of the settings table from FilePath (defaults when absent).
void LoadSettings();

// Before a transaction: reads ServerKey and the two time limits again.
// A pin value that is present replaces the one in force (a malformed one
// too: every transaction is then refused); an absent or unreadable value
// keeps it, so that a value deleted and written again, or an upgrade that
// removes before it installs, never unpins a running station. A pin
// removed for good is dropped at the next load. True when what is in force
// changed.
bool RereadTransactionSettings();

// Writes value in decimal ("%d") under the key of field into FilePath's
// [Settings]; the platform's result (0 when the file could not be written).
BOOL WriteSetting(int32_t PluginSettings::*field, int32_t value);

}  // namespace velmora
