// The card operations behind ReadCardInfo and DoCardTransaction, for the
// configuration dialog's test panel: the same operations, journaled as its
// tests.
#pragma once

#include <cstdint>

#include "plugin/interface.h"
#include "plugin/journal.h"

namespace velmora {

// ReadCardInfo, journaled as operation (kBalance or kTestBalance).
int32_t QueryBalance(CardInfo& info, CardOperation operation);

// DoCardTransaction, journaled as operation (kPost or kTestPost).
int32_t PostAmount(CardInfo& info, int32_t amount, CardOperation operation);

}  // namespace velmora
