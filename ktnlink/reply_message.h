// The server's reply, once decrypted: its check and its fields. The reply's
// layout, row by row and per request type, is the table in
// reply_message.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "ktnlink/interface.h"

namespace ktn {

// The reply's last byte is its LRC, the check value of everything before
// it. An empty reply fails.
bool ReplyPassesCheck(std::string_view replyText);

// True when the reply has the layout of requestType's reply: an STX before
// its first FS, and at least as many FS as that layout has rows ending in
// one (7 for types 1 and 2, 8 for type 4, 9 for type 3), both within the
// span that the LRC covers. A reply that passes the check by chance (bytes
// shuffled or cut, about 1 in 256) almost never has it: only a reply that
// passes both is used.
bool ReplyHasLayout(std::string_view replyText, uint16_t requestType);

// Fills response from a checked reply text; returns the approval flag
// (false only when the status begins with "F"). response must come in
// cleared: only the fields that the reply carries are written, and an
// empty text leaves its field as it was. Never reads outside replyText and
// never writes past a field of response: texts are cut to 127 bytes and
// every text field stays NUL-terminated. How replies beyond the usual form are
// read: reply_message.cpp.
bool ParseReply(std::string_view replyText, uint16_t requestType, TransactionResponse& response);

}  // namespace ktn
