// The configuration dialog and the export that shows it.
#include "plugin/config_dialog.h"

#include "ktnlink/wipe.h"
#include "plugin/balance_text.h"
#include "plugin/card_operations.h"
#include "plugin/interface.h"
#include "plugin/module_state.h"
#include "plugin/settings.h"
#include "resource.h"

#include <algorithm>
#include <cstdint>

namespace velmora {
namespace {

// MessageBeep's simple beep.
constexpr UINT kSimpleBeep = 0xFFFFFFFF;

constexpr int32_t kTestDebitCents = -10;

constexpr char kConnectingText[] = "Connecting to server...";
constexpr char kSaveFailedText[] = "Settings could not be saved.";

// The settings that a zero invalidates, in the order Save reads them.
struct RequiredSetting {
  int editId;
  int32_t PluginSettings::*field;
};
constexpr RequiredSetting kRequiredSettings[] = {
    {IDC_CFG_PORT, &PluginSettings::PortNumber},
    {IDC_CFG_CUSTOMER, &PluginSettings::CustomerNumber},
    {IDC_CFG_TERMINAL, &PluginSettings::TerminalID},
};

// The edits show and take the settings as unsigned decimal numbers; the
// record keeps the same 32 bits as int32_t.
void ShowUnsigned(HWND dialog, int id, int32_t value) {
  SetDlgItemInt(dialog, id, static_cast<UINT>(value), FALSE);
}

int32_t ReadUnsigned(HWND dialog, int id) {
  return static_cast<int32_t>(GetDlgItemInt(dialog, id, nullptr, FALSE));
}

void RejectAt(HWND dialog, int id) {
  MessageBeep(kSimpleBeep);
  SetFocus(GetDlgItem(dialog, id));
}

// A settings file that cannot be written (read-only, held open by another
// program): the operator must not believe the change was kept.
int SaveFailed(HWND dialog) {
  MessageBeep(kSimpleBeep);
  SetDlgItemTextA(dialog, IDC_CFG_RESULT, kSaveFailedText);
  return 0;
}

// At the cursor, but moved up and left as far as it takes to keep the whole
// dialog (Save included) inside the work area of the cursor's monitor.
void PlaceAtCursor(HWND dialog) {
  POINT cursor{};
  GetCursorPos(&cursor);
  RECT window{};
  GetWindowRect(dialog, &window);
  const LONG width = window.right - window.left;
  const LONG height = window.bottom - window.top;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  LONG x = cursor.x;
  LONG y = cursor.y;
  if (GetMonitorInfoA(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor)) {
    const RECT& work = monitor.rcWork;
    x = std::max(work.left, std::min(x, work.right - width));
    y = std::max(work.top, std::min(y, work.bottom - height));
  }
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void OnInitDialog(HWND dialog) {
  PlaceAtCursor(dialog);

  SetDlgItemTextA(dialog, IDC_CFG_SERVER, g_settings.ServerAddress);
  ShowUnsigned(dialog, IDC_CFG_PORT, g_settings.PortNumber);
  ShowUnsigned(dialog, IDC_CFG_CUSTOMER, g_settings.CustomerNumber);
  ShowUnsigned(dialog, IDC_CFG_TERMINAL, g_settings.TerminalID);
  ShowUnsigned(dialog, IDC_CFG_BILLTYPE, g_settings.BillType);

  // The first field the operator can change, its text selected as the
  // dialog manager selects a tab stop's; the address before it is shown
  // only.
  const HWND port = GetDlgItem(dialog, IDC_CFG_PORT);
  SetFocus(port);
  SendMessageA(port, EM_SETSEL, 0, -1);
}

// The test panel: saves first, then runs a balance query (Get $) or a
// 10-cent debit (- 0.10) with the test card ID, and shows the outcome.
void RunTest(HWND dialog, int buttonId) {
  if (SaveConfiguration(dialog) == 0) return;

  CardInfo info{};
  const ktn::WipeOnExit wipeCardID(info.cardID, sizeof info.cardID);
  // At most 127 characters and the NUL into the 128-byte field.
  GetDlgItemTextA(dialog, IDC_CFG_TESTID, info.cardID, sizeof info.cardID);
  if (info.cardID[0] == '\0') {
    // The card operation then asks for the card ID in its own dialog.
    SetFocus(GetDlgItem(dialog, IDC_CFG_TESTID));
    MessageBeep(kSimpleBeep);
  }

  SetDlgItemTextA(dialog, IDC_CFG_RESULT, kConnectingText);
  // Painted now: the card operation blocks this thread until it ends.
  UpdateWindow(GetDlgItem(dialog, IDC_CFG_RESULT));
  const HCURSOR previousCursor = SetCursor(LoadCursor(nullptr, IDC_WAIT));

  const int32_t status = buttonId == IDC_CFG_GET_BALANCE
                             ? QueryBalance(info, CardOperation::kTestBalance)
                             : PostAmount(info, kTestDebitCents, CardOperation::kTestPost);
  if (status == 0) FormatBalanceText(info.balance, info.message, kMessageLimit);

  SetCursor(previousCursor);
  SetDlgItemTextA(dialog, IDC_CFG_RESULT, info.message);
}

}  // namespace

int SaveConfiguration(HWND dialog) {
  for (const RequiredSetting& setting : kRequiredSettings) {
    const int32_t value = ReadUnsigned(dialog, setting.editId);
    g_settings.*setting.field = value;
    if (value == 0) {
      RejectAt(dialog, setting.editId);
      return 0;
    }
    if (!WriteSetting(setting.field, value)) {
      return SaveFailed(dialog);
    }
  }

  int32_t billType = ReadUnsigned(dialog, IDC_CFG_BILLTYPE);
  if (billType == 0) billType = kDefaultBillType;
  g_settings.BillType = billType;
  if (!WriteSetting(&PluginSettings::BillType, billType)) {
    return SaveFailed(dialog);
  }
  return 1;
}

INT_PTR CALLBACK ConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(dialog);
      return 0;  // the focus is set

    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          if (SaveConfiguration(dialog) == 1) EndDialog(dialog, 1);
          break;
        case IDCANCEL:
          EndDialog(dialog, 0);
          break;
        case IDC_CFG_GET_BALANCE:
        case IDC_CFG_DEBIT_TEST:
          RunTest(dialog, LOWORD(wParam));
          break;
        default:
          break;
      }
      return 0;

    case WM_CLOSE:
      // The window's close command: ends without saving.
      EndDialog(dialog, 1);
      return 0;

    default:
      return 0;
  }
}

}  // namespace velmora

extern "C" int32_t ReaderConfiguration(HWND owner) {
  return static_cast<int32_t>(DialogBoxParamA(velmora::g_module.ModuleInstance,
                                              velmora::kConfigDialogTemplate, owner,
                                              velmora::ConfigDialogProc, 0));
}
