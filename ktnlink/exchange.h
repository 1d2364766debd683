// The secure exchange with the transaction server, on one connection:
// key request, server key, envelope (RSA-encrypted session key and the
// message under the text cipher), encrypted reply, check and parse.
#pragma once

#include <cstdint>

#include "ktnlink/interface.h"
#include "ktnlink/request_message.h"

namespace ktn {

// Carries the encoded message (STX through LRC, NUL-terminated) to the
// server and fills response from its reply, or with the failing step's
// code and text. Returns the approval flag; false on every failure.
// Everything it acquires is released before it returns.
bool RunExchange(const char* serverAddress, int32_t port, uint16_t requestType,
                 const char* message, TransactionResponse& response);

}  // namespace ktn
