// The card operations behind ReadCardInfo and DoCardTransaction.
#pragma once

#include <cstdint>

namespace velmora {

// 1 to 99, then 1 again; taken only while a request is filled.
uint16_t NextSequenceNumber();

// The module-wide date ("%04d%02d%02d") and time ("%02d:%02d:%02d") texts,
// freshly formatted from the local clock.
const char* CurrentDateText();
const char* CurrentTimeText();

}  // namespace velmora
