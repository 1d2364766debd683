// The server's reply, once decrypted: its LRC check and its fields.
//
// Reply text: anything up to STX, STX, status FS code FS [text FS]
// [text FS] text FS balance FS number FS text1 FS text2 FS flag ETX LRC.
// Rows 4 and 5 are there for request types 3 (both) and 4 (the second).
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
// every text field stays NUL-terminated. How replies beyond the layout are
// read: reply_message.cpp.
bool ParseReply(std::string_view replyText, uint16_t requestType, TransactionResponse& response);

}  // namespace ktn
