// The card-reader plug-in's interface with the station program, as the
// plug-in builds it: the shipped velmora.h (the records and result codes of
// ktn_records.h, the station's function slots, the exports and the station
// functions that the plug-in looks up), and what only the plug-in's own
// code needs besides.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "include/velmora.h"

namespace velmora {
// The plug-in never writes more than this into CardInfo::message, the NUL
// included; the rest of the field is the station program's.
inline constexpr std::size_t kMessageLimit = 255;
static_assert(kMessageLimit <= sizeof(CardInfo::message));

// The typed view of the station's function slots: a slot is filled and
// called only through its own type.
inline StationDialogBoxFn DialogBoxSlot(const StationFunctionTable& table) {
  return reinterpret_cast<StationDialogBoxFn>(table.dialogBox);
}
inline void SetDialogBoxSlot(StationFunctionTable& table, StationDialogBoxFn function) {
  table.dialogBox = reinterpret_cast<StationFunction>(function);
}
inline void SetMessageBoxSlot(StationFunctionTable& table, StationMessageBoxFn function) {
  table.messageBox = reinterpret_cast<StationFunction>(function);
}
}  // namespace velmora

// The two exports that velmora.h leaves without prototypes: they take any
// arguments, which only C++ can declare.
extern "C" {
int32_t SetReaderDisplayText(...);
int32_t EjectCard(...);
}
