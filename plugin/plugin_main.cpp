// The plug-in's entry point and start-up: everything the exports need is
// prepared once, at process attach, and kept until the process ends.
#include "plugin/plugin_main.h"

#include <array>
#include <string>

#include "plugin/settings.h"
#include "plugin/station_host.h"

namespace velmora {

ModuleState g_module{};

namespace {

constexpr char kLibraryFileName[] = "ktnlink.dll";

constexpr char kCardImageResource[] = "CARDIDLIST";
constexpr int kCardImageWidth = 36;
constexpr COLORREF kCardImageMask = 0xFF00FF;  // magenta: transparent

// The directory part of a module's full file name, its last backslash
// included; empty when the name could not be had in full.
std::string ModuleDirectory(HMODULE module) {
  std::array<char, MAX_PATH> file{};
  const DWORD length = GetModuleFileNameA(module, file.data(), file.size());
  if (length == 0 || length >= file.size()) return {};
  const std::string name(file.data(), length);
  const std::size_t slash = name.rfind('\\');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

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
  const std::string directories[] = {ModuleDirectory(g_module.ModuleInstance),
                                     ModuleDirectory(nullptr), SystemDirectory()};
  for (const std::string& directory : directories) {
    if (directory.empty()) continue;
    const std::string path = directory + kLibraryFileName;
    if (HMODULE library = LoadLibraryA(path.c_str())) return library;
  }
  return nullptr;
}

void StartUp(HINSTANCE instance) {
  g_module.ModuleInstance = instance;
  InitCommonControls();
  g_module.CardImageList = ImageList_LoadImageA(instance, kCardImageResource, kCardImageWidth, 0,
                                                kCardImageMask, IMAGE_BITMAP, 0);
  BindStationFunctions();
  LoadTransactionLibrary();  // the outcome is in LibraryLoaded
  BuildSettingsFilePath(instance);
  LoadSettings();
}

}  // namespace

int LoadTransactionLibrary() {
  g_module.LibraryModule = LoadLibraryFromTrustedDirectories();
  if (g_module.LibraryModule == nullptr) return 0;
  // All three are looked up before any is tested.
  g_module.TranInitFunction = FindExport<KTNTranInitFn>(g_module.LibraryModule, "KTNTranInit");
  g_module.MakeTransactionFunction =
      FindExport<KTNMakeTransactionFn>(g_module.LibraryModule, "KTNMakeTransaction");
  g_module.TranCloseFunction = FindExport<KTNTranCloseFn>(g_module.LibraryModule, "KTNTranClose");
  if (g_module.TranInitFunction == nullptr || g_module.MakeTransactionFunction == nullptr ||
      g_module.TranCloseFunction == nullptr) {
    return 0;  // the library stays loaded, not initialised
  }
  // A failed start of the socket layer shows later, in the transactions.
  g_module.TranInitFunction();
  g_module.LibraryLoaded = 1;
  return 1;
}

}  // namespace velmora

// Only process attach does any work; nothing is undone at detach.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) velmora::StartUp(instance);
  return TRUE;
}
