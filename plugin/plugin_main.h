// The plug-in's module-wide state: one instance per process, filled once at
// process attach and never freed or reset while the plug-in stays loaded.
#pragma once

#include "common/win32_handles.h"
#include <commctrl.h>

#include "ktnlink/interface.h"
#include "plugin/station_host.h"

namespace velmora {

struct ModuleState {
  HINSTANCE ModuleInstance = nullptr;
  HIMAGELIST CardImageList = nullptr;  // null when the bitmap did not load
  StationFunctionTable StationFunctions{};
  CreateOKToolbarFn OKToolbarFunction = nullptr;
  HMODULE LibraryModule = nullptr;
  KTNTranInitFn TranInitFunction = nullptr;
  KTNMakeTransactionFn MakeTransactionFunction = nullptr;
  KTNTranCloseFn TranCloseFunction = nullptr;
  int32_t LibraryLoaded = 0;
};

extern ModuleState g_module;

using platform::FindExport;

// Loads ktnlink.dll (never from the current directory), binds its three
// transaction entry points and calls KTNTranInit once. 1 when ready.
int LoadTransactionLibrary();

}  // namespace velmora
