// The configuration dialog's template as the operator's screen needs it:
// the dialog's own entries and every control in template (= tab) order.
// Shared by the dialog test and the station program it runs.
#pragma once

#include <windows.h>

#include <cstdint>

#include "plugin/resources/resource.h"

namespace config_test {

// Position and size are in dialog units, which scale with the dialog's font, so a different font
// or point size changes every control's pixel size.
struct ControlEntry {
  // -1 marks a control that is not addressed by id, so several entries may share it; the other ids
  // occur once each.
  int32_t id;
  const char* className;  // the predefined class the template names
  const char* text;
  DWORD style;              // WS_CHILD | WS_VISIBLE included
  int x, y, width, height;  // dialog units
};

inline constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// ES_NUMBER keeps typed characters to digits, but text set with WM_SETTEXT is not filtered.
inline constexpr DWORD kNumberEdit = kChild | WS_BORDER | WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL;
inline constexpr DWORD kPushButton = kChild | BS_PUSHBUTTON | WS_TABSTOP;
// Right-aligned so that the text ends just before its edit: 16 + 102 = 118, three units short of
// the edit at 121.
inline constexpr DWORD kLabel = kChild | SS_RIGHT;

// Moving an entry changes the tab order. Only entries with WS_TABSTOP take part, among them the
// read-only server address.
inline constexpr ControlEntry kControls[] = {
    {IDC_CFG_SERVER, "Edit", "", kChild | WS_BORDER | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL,
     121, 33, 145, 12},
    {IDC_CFG_PORT, "Edit", "", kNumberEdit, 121, 49, 145, 12},
    {IDC_CFG_CUSTOMER, "Edit", "", kNumberEdit, 121, 78, 145, 12},
    {IDC_CFG_TERMINAL, "Edit", "", kNumberEdit, 121, 94, 145, 12},
    {IDC_CFG_BILLTYPE, "Edit", "", kNumberEdit, 121, 110, 145, 12},
    {IDC_CFG_TESTID, "Edit", "", kNumberEdit, 89, 179, 108, 12},
    {IDC_CFG_GET_BALANCE, "Button", "Get $", kPushButton, 202, 178, 37, 14},
    {IDC_CFG_DEBIT_TEST, "Button", "- 0.10", kPushButton, 244, 178, 37, 14},
    {IDOK, "Button", "&Save", kPushButton, 181, 218, 46, 14},
    {IDCANCEL, "Button", "&Cancel", kPushButton, 235, 218, 46, 14},
    {-1, "Static", "Transaction server IP address:", kLabel, 16, 35, 102, 8},
    {-1, "Static", "Port number:", kLabel, 41, 51, 77, 8},
    {IDC_CFG_CUSTOMER_LABEL, "Static", "Customer number:", kLabel, 44, 80, 74, 8},
    {-1, "Button", "", kChild | BS_GROUPBOX, 13, 166, 268, 5},
    {-1, "Static", "Test ID number:", kLabel, 24, 181, 62, 8},
    {IDC_CFG_RESULT, "Static", "", kChild | SS_CENTER | SS_SUNKEN, 13, 198, 268, 12},
    {-1, "Static", "Terminal ID:", kLabel, 69, 96, 49, 8},
    {-1, "Static", "Bill type:", kLabel, 69, 112, 49, 8},
};

// DS_SETFONT means that the template carries the font's size and name.
inline constexpr DWORD kDialogStyle =
    WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK;
// Controls must stay inside this size: the rightmost ends at 235 + 46 = 281, the lowest at 218 +
// 14 = 232.
inline constexpr int kDialogX = 153, kDialogY = 86, kDialogWidth = 293, kDialogHeight = 238;
inline constexpr char kDialogCaption[] = "Corvale Configuration";
inline constexpr char kDialogFont[] = "Tahoma";
inline constexpr int kDialogFontPoints = 8;
inline constexpr int kDialogFontCharset = DEFAULT_CHARSET;

}  // namespace config_test
