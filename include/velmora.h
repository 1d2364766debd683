/*
 * velmora.h: the interface of Velmora.dll, the card-reader plug-in, for
 * the station program that loads it. C99 and C++.
 *
 * 32-bit Windows only (x86; on 64-bit Windows through WOW64): the records
 * hold 32-bit pointers. The records (CardInfo, StationFunctionTable) and
 * the result codes (VELMORA_...) are in ktn_records.h, which this header
 * includes.
 *
 * Every export has C linkage and the C calling convention (__cdecl: the
 * caller cleans the stack), by name and by the ordinal given with it; so
 * have the two functions that the plug-in looks up in the station
 * program's executable. A station program that loads the plug-in at run
 * time defines VELMORA_NO_PROTOTYPES before including this header and
 * binds each export to its pointer type (the export's name followed by Fn)
 * with GetProcAddress, cast through void (*)(void), which GCC's
 * -Wcast-function-type (in -Wextra) accepts from FARPROC without a warning:
 *
 *   ReadCardInfoFn readCardInfo = (ReadCardInfoFn)(void (*)(void))
 *       GetProcAddress(plugin, "ReadCardInfo");
 *   ... the same for DoCardTransaction, SetReaderDisplayText, EjectCard and
 *   ReaderConfiguration.
 */
#ifndef VELMORA_H
#define VELMORA_H

#include <stdint.h>
#include <windows.h>

#include "ktn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The station program's function slots ---------------------------- */

/* The types of StationFunctionTable's two slots: slot 4, the station
 * program's modal dialog function, with DialogBoxParamA's arguments and
 * result; slot 3, a message box with MessageBoxA's. A station fills a slot
 * with a cast, table->dialogBox = (StationFunction)MyDialogBox, and the
 * plug-in calls it through the same type. */
typedef INT_PTR(WINAPI* StationDialogBoxFn)(HINSTANCE instance, LPCSTR templateName, HWND owner,
                                            DLGPROC procedure, LPARAM parameter);
typedef int(WINAPI* StationMessageBoxFn)(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

/* ---- Exports ----------------------------------------------------------- */

#define VELMORA_ORDINAL_ReadCardInfo 1
#define VELMORA_ORDINAL_DoCardTransaction 2
#define VELMORA_ORDINAL_SetReaderDisplayText 3
#define VELMORA_ORDINAL_EjectCard 4
#define VELMORA_ORDINAL_ReaderConfiguration 5

/* The card's balance into info->balance; the card ID from info->cardID, or
 * asked of the customer when it is empty. */
typedef int32_t(__cdecl* ReadCardInfoFn)(CardInfo* info);

/* Posts amount cents (negative debits, positive credits; 0 and -2,147,483,648
 * are refused, nothing sent); the new balance into info->balance. */
typedef int32_t(__cdecl* DoCardTransactionFn)(CardInfo* info, int32_t amount);

/* Accepted for the station program's sake; they do nothing and return 0.
 * They read no argument: under __cdecl the caller removes whatever it
 * pushed, so a program may also call them through a type of its own. */
typedef int32_t(__cdecl* SetReaderDisplayTextFn)(void);
typedef int32_t(__cdecl* EjectCardFn)(void);

/* The configuration dialog, modal over owner. */
typedef int32_t(__cdecl* ReaderConfigurationFn)(HWND owner);

/* Looked up by name in the station program's executable; either may be
 * missing. */
typedef int32_t(__cdecl* GetStationFunctionsFn)(StationFunctionTable* table, int32_t size);
typedef HWND(__cdecl* CreateOKToolbarFn)(HWND parent, int32_t count, const int32_t* items);

#ifndef VELMORA_NO_PROTOTYPES
int32_t __cdecl ReadCardInfo(CardInfo* info);
int32_t __cdecl DoCardTransaction(CardInfo* info, int32_t amount);
int32_t __cdecl ReaderConfiguration(HWND owner);
/* SetReaderDisplayText and EjectCard: bind them through their pointer
 * types above. */
#endif

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_H */
