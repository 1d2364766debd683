// The operator's configuration dialog (template CONFIGURE): shows the
// transaction server address, edits the four settings that identify the
// station, and runs a balance query or a 10-cent test transaction.
#pragma once

#include <windows.h>

namespace velmora {

inline constexpr char kConfigDialogTemplate[] = "Configure";

// 0 for every message (WM_INITDIALOG sets the focus itself). Ends the
// dialog with 1 after a successful Save or on WM_CLOSE (nothing saved), 0
// on Cancel; a Save that fails leaves it open.
INT_PTR CALLBACK ConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Reads the port number, customer number, terminal ID and bill type edits
// in this order. Each value goes into g_settings as soon as it is read; a
// zero port, customer number or terminal ID is then rejected (beep, focus
// on its edit, 0 returned, the later edits not read). An accepted value is
// written to the settings file at once; when the file cannot be written
// (read-only, locked), the save stops there: beep, "Settings could not be
// saved." on the result line, 0 returned. A zero bill type becomes 6.
// Returns 1 when all four were accepted and written.
int SaveConfiguration(HWND dialog);

}  // namespace velmora
