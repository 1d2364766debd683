// The plug-in's entry point and start-up: everything the exports need is
// prepared once, at process attach, and kept until the process ends.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugin/card_dialog.h"
#include "plugin/journal.h"
#include "common/module_folder.h"
#include "plugin/module_state.h"
#include "plugin/settings.h"
#include "plugin/settings_journal.h"
#include "plugin/station_functions.h"
#include "plugin/transaction_options.h"

namespace velmora {
namespace {

constexpr char kLibraryFileName[] = "ktnlink.dll";

constexpr char kCardImageResource[] = "CARDIDLIST";
constexpr COLORREF kCardImageMask = 0xFF00FF;  // magenta: transparent

std::string SystemDirectory() {
  std::array<char, MAX_PATH> directory{};
  const UINT length = GetSystemDirectoryA(directory.data(), directory.size());
  if (length == 0 || length >= directory.size()) return {};
  std::string path(directory.data(), length);
  if (path.back() != '\\') path += '\\';
  return path;
}

// Loads the transaction library by full path: from the plug-in's own
// directory, else the station program's, else the system directory. A load
// by bare name would also search the current directory, and a library
// planted there would run inside the station program; the process's search
// path is left as the station program set it.
HMODULE LoadLibraryFromTrustedDirectories() {
  const std::string directories[] = {g_module.ModuleDirectory, common::ModuleFolder(),
                                     SystemDirectory()};
  for (const std::string& directory : directories) {
    if (directory.empty()) continue;
    const std::string path = directory + kLibraryFileName;
    if (HMODULE library = LoadLibraryA(path.c_str())) return library;
  }
  return nullptr;
}

// Loads ktnlink.dll, binds its three transaction entry points and calls
// KTNTranInit once; LibraryLoaded says whether the card operations may use
// it. A library without all three stays loaded, not initialised.
void LoadTransactionLibrary() {
  g_module.LibraryModule = LoadLibraryFromTrustedDirectories();
  if (g_module.LibraryModule == nullptr) return;
  // All three are looked up before any is tested.
  using platform::FindExport;
  g_module.TranInitFunction = FindExport<KTNTranInitFn>(g_module.LibraryModule, "KTNTranInit");
  g_module.MakeTransactionFunction =
      FindExport<KTNMakeTransactionFn>(g_module.LibraryModule, "KTNMakeTransaction");
  g_module.TranCloseFunction = FindExport<KTNTranCloseFn>(g_module.LibraryModule, "KTNTranClose");
  if (g_module.TranInitFunction == nullptr || g_module.MakeTransactionFunction == nullptr ||
      g_module.TranCloseFunction == nullptr) {
    return;
  }
  // A failed start of the socket layer shows later, in the transactions.
  g_module.TranInitFunction();
  g_module.LibraryLoaded = 1;
}

// The plug-in's own file version, from the VS_FIXEDFILEINFO of its version
// resource, found by its signature ("0.0.0.0" when there is none). Read
// through the resource functions, so that the plug-in needs no version.dll.
std::string FileVersion() {
  constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;
  HRSRC resource = FindResourceA(g_module.ModuleInstance, MAKEINTRESOURCEA(1), RT_VERSION);
  HGLOBAL loaded = resource != nullptr ? LoadResource(g_module.ModuleInstance, resource) : nullptr;
  const auto* bytes =
      static_cast<const uint8_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  const DWORD size = resource != nullptr ? SizeofResource(g_module.ModuleInstance, resource) : 0;
  VS_FIXEDFILEINFO info{};
  for (DWORD at = 0; bytes != nullptr && at + sizeof info <= size; at += 4) {
    DWORD signature = 0;
    std::memcpy(&signature, bytes + at, sizeof signature);
    if (signature != kFixedInfoSignature) continue;
    std::memcpy(&info, bytes + at, sizeof info);
    char text[48] = {};
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu",
                  static_cast<unsigned long>(HIWORD(info.dwFileVersionMS)),
                  static_cast<unsigned long>(LOWORD(info.dwFileVersionMS)),
                  static_cast<unsigned long>(HIWORD(info.dwFileVersionLS)),
                  static_cast<unsigned long>(LOWORD(info.dwFileVersionLS)));
    return text;
  }
  return "0.0.0.0";
}

// The journal's start-up line for each options outcome, when any option is
// configured.
constexpr const char* kOptionsLines[] = {
    "options applied",
    "options not-applied: ktnlink.dll refused them",
    "options not-applied: this ktnlink.dll has no KTNSetOptions",
    "options not-applied: ktnlink.dll not loaded",
};

// The start-up lines: the version, the settings in force, and whatever
// keeps an option from taking effect.
void JournalStartUpLines(OptionsOutcome options) {
  JournalStartUp("version=" + FileVersion() +
                 (g_module.LibraryLoaded != 0 ? " ktnlink=loaded" : " ktnlink=not-loaded"));
  JournalSettingsInForce();
  const bool configured = g_settings.ConnectTimeout > 0 || g_settings.AnswerTimeout > 0 ||
                          g_settings.ServerKey.state == ServerKeyPin::State::kSet;
  if (!configured) return;
  JournalStartUp(kOptionsLines[static_cast<int>(options)]);
}

void StartUp(HINSTANCE instance) {
  g_module.ModuleInstance = instance;
  g_module.ModuleDirectory = common::ModuleFolder(instance);
  InitCommonControls();
  g_module.CardImageList = ImageList_LoadImageA(instance, kCardImageResource, kCardImageWidth, 0,
                                                kCardImageMask, IMAGE_BITMAP, 0);
  BindStationFunctions();
  LoadTransactionLibrary();
  LocateSettingsFile(g_module.ModuleDirectory);
  LoadSettings();
  BindOptionFunctions();
  // Applied once here for the start-up line; again before each transaction.
  const OptionsOutcome options = ApplyTransactionOptions();
  OpenJournal();
  JournalStartUpLines(options);
  FinishUnfinishedOperations();
}

}  // namespace
}  // namespace velmora

// Only process attach does any work; nothing is undone at detach.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) velmora::StartUp(instance);
  return TRUE;
}
