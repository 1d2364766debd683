// The card ID dialog: the customer types a card ID, or swipes a card through
// a reader that types into the focused entry, and presses "&Next >".
#include "plugin/card_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/win32_handles.h"
#include "ktnlink/wipe.h"
#include "plugin/interface.h"
#include "plugin/module_state.h"
#include "plugin/resources/resource.h"

namespace velmora {
namespace {

constexpr std::size_t kCardIDSize = sizeof(CardInfo::cardID);  // 127 characters and the NUL
constexpr std::size_t kPromptSize = 512;                       // 511 characters and the NUL
constexpr int kCardImageIndex = 0;                             // the card going into a reader
constexpr int kBandMargin = 5;  // band above the buttons beyond their bottom margin
constexpr COLORREF kBandBottomLift = 0x282828;

// Where the station program keeps the card ID dialog's replacement prompt.
constexpr char kStationTextFile[] = ".\\StationText.INI";
constexpr char kStationTextSection[] = "Tessaron";
constexpr char kCardPromptKey[] = "1";

// For CreateOKToolbar: two entries of (command id, station's number), for
// "&Next >" and "&Cancel". The station program may keep the address, so the
// table lives as long as the plug-in.
const int32_t kToolbarEntries[4] = {IDOK, 5, IDCANCEL, 3};
constexpr int32_t kToolbarEntryCount = 2;

// msimg32's GradientFill, looked up at the first background paint. The
// library is never freed: the plug-in keeps it until the process ends.
GradientFillFn GradientFill() {
  if (!g_module.GradientLookedUp) {
    g_module.GradientLookedUp = true;
    if (HMODULE library = LoadLibraryA("MSImg32.dll")) {
      g_module.GradientFill = platform::FindExport<GradientFillFn>(library, "GradientFill");
    }
  }
  return g_module.GradientFill;
}

// Replaces every backslash-n in the prompt by a space and a line feed, so
// that a one-line INI value can hold a two-line prompt.
void ExpandLineBreaks(char* text, std::size_t length) {
  const std::string_view escape = "\\n";
  for (;;) {
    const std::string_view view(text, length);
    const std::size_t at = view.find(escape);
    if (at == std::string_view::npos) return;
    text[at] = ' ';
    text[at + 1] = '\n';
  }
}

// One open card ID dialog's state, in its window data from WM_INITDIALOG
// until WM_NCDESTROY.
struct CardDialogState {
  char* cardID = nullptr;  // the caller's 128-byte cardID field
  INT_PTR result = 0;      // 1 once a card ID has been written
  HWND toolbar = nullptr;  // from the station program's CreateOKToolbar
};

CardDialogState& StateOf(HWND dialog) {
  return *reinterpret_cast<CardDialogState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
}

void InitCardDialog(HWND dialog, LPARAM cardIDBuffer) {
  auto* state = new CardDialogState{reinterpret_cast<char*>(cardIDBuffer), 0, nullptr};
  SetWindowLongPtrA(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  SetFocus(GetDlgItem(dialog, IDC_CARD_ENTRY));

  state->toolbar = g_module.OKToolbarFunction != nullptr
                       ? g_module.OKToolbarFunction(dialog, kToolbarEntryCount, kToolbarEntries)
                       : nullptr;

  char prompt[kPromptSize] = {};
  const DWORD length = GetPrivateProfileStringA(kStationTextSection, kCardPromptKey, "", prompt,
                                                kPromptSize, kStationTextFile);
  if (length > 0) {
    ExpandLineBreaks(prompt, std::min<std::size_t>(length, kPromptSize - 1));
    SetDlgItemTextA(dialog, IDC_CARD_PROMPT, prompt);
  }

  ShowWindow(GetDlgItem(dialog, IDC_CARD_MINIICON), SW_HIDE);
  ShowWindow(GetDlgItem(dialog, IDC_CARD_EXITICON), SW_HIDE);
}

// "&Next >": an empty entry keeps the dialog open; otherwise the card ID goes
// into the caller's field, padded with NULs to its end. True when written.
bool AcceptCardID(HWND dialog) {
  char entered[kCardIDSize] = {};
  const ktn::WipeOnExit wipeEntered(entered, sizeof entered);
  const int length = GetDlgItemTextA(dialog, IDC_CARD_ENTRY, entered, kCardIDSize);
  if (length <= 0) {
    SetFocus(GetDlgItem(dialog, IDC_CARD_ENTRY));
    return false;
  }
  CardDialogState& state = StateOf(dialog);
  if (state.cardID != nullptr) {
    // At most 127 characters: the field's 128 bytes end with NULs.
    const std::size_t count = std::min<std::size_t>(length, kCardIDSize - 1);
    std::memcpy(state.cardID, entered, count);
    std::fill(state.cardID + count, state.cardID + kCardIDSize, '\0');
  }
  state.result = 1;
  return true;
}

void CloseCardDialog(HWND dialog) {
  CardDialogState& state = StateOf(dialog);
  if (state.toolbar != nullptr) DestroyWindow(std::exchange(state.toolbar, nullptr));
  EndDialog(dialog, state.result);
}

// The card picture, centred in the owner-drawn button. A control smaller
// than the picture gets negative offsets, halved toward zero.
void DrawCardPicture(const DRAWITEMSTRUCT& item) {
  if (g_module.CardImageList == nullptr) return;
  const int x = (item.rcItem.right - item.rcItem.left - kCardImageWidth) / 2;
  const int y = (item.rcItem.bottom - item.rcItem.top - kCardImageHeight) / 2;
  ImageList_Draw(g_module.CardImageList, kCardImageIndex, item.hDC, x, y, ILD_TRANSPARENT);
}

// The band starts above the button row by the row's distance from the
// bottom edge plus a margin; without buttons it is the lowest 15 %.
LONG BandTop(HWND dialog, LONG clientHeight) {
  HWND button = GetDlgItem(dialog, IDOK);
  if (button == nullptr) button = GetDlgItem(dialog, IDCANCEL);
  if (button == nullptr) return clientHeight * 85 / 100;
  RECT bounds{};
  GetWindowRect(button, &bounds);
  POINT corners[2] = {{bounds.left, bounds.top}, {bounds.right, bounds.bottom}};
  MapWindowPoints(HWND_DESKTOP, dialog, corners, 2);
  const LONG top = corners[0].y;
  const LONG bottom = corners[1].y;
  return top - (clientHeight - bottom) - kBandMargin;
}

// Colours are 0x00BBGGRR. Without msimg32's GradientFill the band is
// filled with the bottom colour.
void FillVerticalGradient(HDC deviceContext, const RECT& rectangle, COLORREF topColour,
                          COLORREF bottomColour) {
  const GradientFillFn gradientFill = GradientFill();
  if (gradientFill == nullptr) {
    // No GradientFill on this system: the band in its bottom colour.
    platform::UniqueBrush brush(CreateSolidBrush(
        RGB(GetRValue(bottomColour), GetGValue(bottomColour), GetBValue(bottomColour))));
    if (brush) FillRect(deviceContext, &rectangle, brush.get());
    return;
  }
  auto channel = [](BYTE value) { return static_cast<COLOR16>(value << 8); };
  TRIVERTEX vertices[2] = {
      {rectangle.left, rectangle.top, channel(GetRValue(topColour)), channel(GetGValue(topColour)),
       channel(GetBValue(topColour)), 0},
      {rectangle.right, rectangle.bottom, channel(GetRValue(bottomColour)),
       channel(GetGValue(bottomColour)), channel(GetBValue(bottomColour)), 0},
  };
  GRADIENT_RECT mesh = {0, 1};
  gradientFill(deviceContext, vertices, 2, &mesh, 1, GRADIENT_FILL_RECT_V);
}

// Paints the client area (face colour, gradient band behind the buttons);
// returns the brush for WM_CTLCOLORDLG (the stock NULL_BRUSH).
HBRUSH PaintDialogBackground(HWND dialog, HDC deviceContext) {
  RECT client{};
  GetClientRect(dialog, &client);
  const LONG bandTop = BandTop(dialog, client.bottom);

  const RECT above = {0, 0, client.right, bandTop};
  FillRect(deviceContext, &above, GetSysColorBrush(COLOR_BTNFACE));

  const RECT band = {0, bandTop, client.right, client.bottom};
  FillVerticalGradient(deviceContext, band, GetSysColor(COLOR_BTNFACE),
                       GetSysColor(COLOR_BTNSHADOW) + kBandBottomLift);
  return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

}  // namespace

INT_PTR CALLBACK CardIdDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      InitCardDialog(dialog, lParam);
      return 0;  // the focus is set already

    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          if (!AcceptCardID(dialog)) return 0;
          PostMessageA(dialog, WM_CLOSE, 0, 0);
          return 1;
        case IDCANCEL:
          PostMessageA(dialog, WM_CLOSE, 0, 0);
          return 1;
        case IDC_CARD_PICTURE:
          SetDlgItemTextA(dialog, IDC_CARD_ENTRY, "");
          SetFocus(GetDlgItem(dialog, IDC_CARD_ENTRY));
          return 0;
        default:
          return 0;
      }

    case WM_CLOSE:
      CloseCardDialog(dialog);
      return 1;

    case WM_NCDESTROY:
      delete reinterpret_cast<CardDialogState*>(SetWindowLongPtrA(dialog, GWLP_USERDATA, 0));
      return 0;

    case WM_DRAWITEM:
      DrawCardPicture(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return 0;

    case WM_CTLCOLORDLG:
      return reinterpret_cast<INT_PTR>(
          PaintDialogBackground(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));

    default:
      return 0;
  }
}

}  // namespace velmora
