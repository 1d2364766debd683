// The plug-in's entry point and start-up: everything the exports need is
// prepared once, at process attach, and kept until the process ends.
#include <array>
#include <string>

#include "plugin/module_directory.h"
#include "plugin/module_state.h"
#include "plugin/settings.h"
#include "plugin/station_functions.h"

namespace velmora {
namespace {

constexpr char kLibraryFileName[] = "ktnlink.dll";

constexpr char kCardImageResource[] = "CARDIDLIST";
constexpr int kCardImageWidth = 36;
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
  const std::string directories[] = {g_module.ModuleDirectory, ModuleDirectory(nullptr),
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

void StartUp(HINSTANCE instance) {
  g_module.ModuleInstance = instance;
  g_module.ModuleDirectory = ModuleDirectory(instance);
  InitCommonControls();
  g_module.CardImageList = ImageList_LoadImageA(instance, kCardImageResource, kCardImageWidth, 0,
                                                kCardImageMask, IMAGE_BITMAP, 0);
  BindStationFunctions();
  LoadTransactionLibrary();
  LocateSettingsFile(g_module.ModuleDirectory);
  LoadSettings();
}

}  // namespace
}  // namespace velmora

// Only process attach does any work; nothing is undone at detach.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) velmora::StartUp(instance);
  return TRUE;
}
