// The card ID dialog (template CARDPIN): the customer types a card ID or
// swipes a card; the text goes straight into the caller's 128-byte cardID.
#pragma once

#include <windows.h>

namespace velmora {

inline constexpr char kCardDialogTemplate[] = "CardPIN";

// lParam of WM_INITDIALOG: the address of the caller's 128-byte cardID.
// The dialog ends with 1 when a card ID was written, else 0.
INT_PTR CALLBACK CardIdDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Paints the client area (face colour, gradient band behind the buttons);
// returns the brush for WM_CTLCOLORDLG (the stock NULL_BRUSH).
HBRUSH PaintDialogBackground(HWND dialog, HDC deviceContext);

// Colours are 0x00BBGGRR. Without msimg32's GradientFill the band is
// filled with the bottom colour.
void FillVerticalGradient(HDC deviceContext, const RECT& rectangle, COLORREF topColour,
                          COLORREF bottomColour);

}  // namespace velmora
