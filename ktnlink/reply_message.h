// The server's reply, once decrypted: its LRC check and its fields.
//
// Reply text: anything up to STX, STX, status FS code FS [type-3 text FS]
// [type-3-or-4 text FS] message FS balance FS number FS text1 FS text2 FS flag
// ETX LRC. The type-3 text is there for request type 3, the type-3-or-4 text
// for types 3 and 4; like the message, each replaces message when not
// empty.
#pragma once

#include <cstdint>
#include <string_view>

#include "ktnlink/interface.h"

namespace ktn {

// The reply's last byte is its LRC, the check value of everything before
// it. An empty reply fails.
bool ReplyPassesCheck(std::string_view replyText);

// Fills response from a checked reply text; returns the approval flag
// (false only when the status begins with "F"). response must come in
// cleared: only the fields that the reply carries are written, and an
// empty text leaves its field as it was. Never reads outside replyText and
// never writes past a field of response: texts are cut to 127 bytes and
// every text field stays NUL-terminated. How replies beyond the usual form are
// read: reply_message.cpp.
bool ParseReply(std::string_view replyText, uint16_t requestType, TransactionResponse& response);

}  // namespace ktn
