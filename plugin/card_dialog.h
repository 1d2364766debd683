// The card ID dialog (template CARDPIN): the customer types a card ID or
// swipes a card; the text goes straight into the caller's 128-byte cardID.
#pragma once

#include <windows.h>

namespace velmora {

inline constexpr char kCardDialogTemplate[] = "CardPIN";

// One picture of the CARDIDLIST bitmap, in pixels: the image list's cell.
inline constexpr int kCardImageWidth = 36;
inline constexpr int kCardImageHeight = 37;

// lParam of WM_INITDIALOG: the address of the caller's 128-byte cardID.
// The dialog ends with 1 when a card ID was written, else 0.
INT_PTR CALLBACK CardIdDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace velmora
