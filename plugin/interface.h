// The card-reader plug-in's interface with the station program: the records
// that cross the boundary, the plug-in's exports, and the station program's
// optional functions that the plug-in looks up.
//
// The records are an interface format between separately built modules:
// 32-bit Windows, little-endian, natural alignment, 32-bit pointers, texts
// NUL-terminated in the ANSI code page. The layout is fixed below.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The station program's card record, passed by address. The plug-in reads
// and writes balance, cardID and message only; every other byte is the
// station program's and is never touched.
struct CardInfo {
  int32_t balance;          // cents
  uint8_t stationData[64];  // the station program's
  char cardID[128];         // at most 127 characters and the NUL
  char message[2048];       // the plug-in writes at most kMessageLimit bytes
};
static_assert(sizeof(CardInfo) == 2244);
static_assert(offsetof(CardInfo, balance) == 0);
static_assert(offsetof(CardInfo, stationData) == 4);
static_assert(offsetof(CardInfo, cardID) == 68);
static_assert(offsetof(CardInfo, message) == 196);

namespace velmora {
// The plug-in never writes more than this into CardInfo::message, the NUL
// included; the rest of the field is the station program's.
inline constexpr std::size_t kMessageLimit = 255;
static_assert(kMessageLimit <= sizeof(CardInfo::message));
}  // namespace velmora

// The station program's modal dialog function: DialogBoxParamA's arguments
// and result.
using StationDialogBoxFn = INT_PTR(WINAPI*)(HINSTANCE, LPCSTR, HWND, DLGPROC, LPARAM);
using StationMessageBoxFn = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);

// Five function slots that the station program fills. Slots 0 to 2 are not
// used by the plug-in; slot 3 is never called; slot 4 shows the dialogs.
struct StationFunctionTable {
  void* reserved0;
  void* reserved1;
  void* reserved2;
  StationMessageBoxFn messageBox;
  StationDialogBoxFn dialogBox;
};
static_assert(sizeof(StationFunctionTable) == 20);
static_assert(offsetof(StationFunctionTable, reserved0) == 0);
static_assert(offsetof(StationFunctionTable, reserved1) == 4);
static_assert(offsetof(StationFunctionTable, reserved2) == 8);
static_assert(offsetof(StationFunctionTable, messageBox) == 12);
static_assert(offsetof(StationFunctionTable, dialogBox) == 16);

// Looked up by name in the station program's executable; either may be
// missing. The C calling convention, like every export of the system.
using GetStationFunctionsFn = int32_t (*)(StationFunctionTable* table, int32_t size);
using CreateOKToolbarFn = HWND (*)(HWND parent, int32_t count, const int32_t* items);

// The plug-in's exports (ordinals 1 to 5), C linkage and calling convention.
// The card operations return 0 when approved and 99 otherwise, with the
// explanation in info->message.
extern "C" {
int32_t ReadCardInfo(CardInfo* info);
// amount in cents: negative debits, positive credits; 0 is refused.
int32_t DoCardTransaction(CardInfo* info, int32_t amount);
int32_t SetReaderDisplayText(...);
int32_t EjectCard(...);
int32_t ReaderConfiguration(HWND owner);
}

// The types a caller binds by name.
using ReadCardInfoFn = int32_t (*)(CardInfo*);
using DoCardTransactionFn = int32_t (*)(CardInfo*, int32_t);
using ReaderConfigurationFn = int32_t (*)(HWND);
