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
// Everything it acquires is released before it returns; the session key
// text and its copy are wiped first.
//
// Each of the server's answers is read until it is whole, however TCP cuts
// it (framing.h): the key while it is the unfinished start of a public-key
// blob, the reply until its whole blocks hold a byte after their ETX. A
// server that closes early gets the code of the step it left unfinished;
// one that keeps the connection open after its reply does not hold the
// call. An answer that has begun is judged as it stands once 10 s pass
// without a byte of it or 30 s after its first byte; with an answer limit
// set (KTNSetOptions), also once that limit is over from the start of the
// wait for it. Server keys within the key check's bit range (server_key.h)
// are accepted; any other or an unusable one gives -11012.
bool RunExchange(const char* serverAddress, int32_t port, uint16_t requestType, const char* message,
                 TransactionResponse& response);

}  // namespace ktn
