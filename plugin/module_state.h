// The plug-in's module-wide state, all of it but the settings record
// (g_settings, plugin/settings.h): one instance per process, g_module,
// filled at process attach and kept until the process ends. The exports and
// dialogs read and write it on the station program's thread, without locks:
// the station program does not overlap its calls.
#pragma once

#include "common/win32_handles.h"
#include <commctrl.h>

#include <string>

#include "ktnlink/interface.h"
#include "plugin/interface.h"
#include "plugin/journal.h"

namespace velmora {

// msimg32's GradientFill.
using GradientFillFn = BOOL(WINAPI*)(HDC, PTRIVERTEX, ULONG, PVOID, ULONG, ULONG);

struct ModuleState {
  // Start-up: the plug-in's own module and where its file lies (the last
  // backslash included; empty when its name did not fit MAX_PATH).
  HINSTANCE ModuleInstance = nullptr;
  std::string ModuleDirectory;
  HIMAGELIST CardImageList = nullptr;  // null when the bitmap did not load

  // The station program's functions, or their fallbacks.
  StationFunctionTable StationFunctions{};
  CreateOKToolbarFn OKToolbarFunction = nullptr;

  // ktnlink.dll: loaded, its three entry points bound and KTNTranInit
  // called once (LibraryLoaded 1), or not usable (0). Never freed.
  HMODULE LibraryModule = nullptr;
  KTNTranInitFn TranInitFunction = nullptr;
  KTNMakeTransactionFn MakeTransactionFunction = nullptr;
  KTNTranCloseFn TranCloseFunction = nullptr;
  int32_t LibraryLoaded = 0;
  // Bound after KTNTranInit; null in an older library. The options are
  // handed over before each transaction (plugin/transaction_options.h).
  KTNSetOptionsFn SetOptionsFunction = nullptr;
  KTNLastServerKeyFn LastServerKeyFunction = nullptr;

  // The journal: its path, what its files say as far as read, and what
  // this process has had to refuse (plugin/journal.h).
  JournalState Journal;

  // The card operations: 1 to 99, then 1 again, one per request filled;
  // the request's date and time texts, rewritten for every request.
  uint16_t SequenceCounter = 0;
  char DateText[32] = {};
  char TimeText[32] = {};

  // msimg32's GradientFill that paints the card ID dialog's band, looked up
  // at the first paint and kept (null when missing).
  bool GradientLookedUp = false;
  GradientFillFn GradientFill = nullptr;
};

inline ModuleState g_module{};

}  // namespace velmora
