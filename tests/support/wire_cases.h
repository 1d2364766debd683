// Requests and replies with their text on the wire, one table for each
// direction, read both ways: a request record against the message that the
// library's encoder writes and the simulator's decoder reads back; a reply's
// fields against the text that the simulator's builder writes and the
// library's parser reads into a response.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "ktnlink/interface.h"
#include "tools/sample_request.h"
#include "tools/transaction_server/server_codec.h"

namespace ktn::test {

// STX, then the fields separated by FS.
inline std::string Body(std::initializer_list<std::string> fields) {
  std::string text(1, '\x02');
  bool first = true;
  for (const std::string& field : fields) {
    // The separator hangs on the position, not on whether text was written yet, so an empty first
    // field still counts: a reply with an empty status starts 02 1C. Testing for empty text
    // instead would shift the later fields by one.
    if (!first) text += '\x1C';
    text += field;
    first = false;
  }
  return text;
}

// The body and ETX: a message or reply text without its LRC.
inline std::string Framed(std::initializer_list<std::string> fields) {
  return Body(fields) + '\x03';
}

// The record and the message describe one request in two forms, so a change to a field of one
// needs the matching change in the other. The record holds its texts as pointers; the cases use
// string literals, which stay valid when the table is returned and copied.
struct RequestWireCase {
  const char* what;
  TransactionRequest record;
  std::string message;  // STX through ETX; the LRC follows it on the wire
};

inline std::vector<RequestWireCase> RequestWireCases() {
  TransactionRequest everyField =
      sample::CardRequest("6036 0001=99", -4, std::numeric_limits<int32_t>::min());
  everyField.requestType = KTN_REQUEST_CARD_NUMBER;
  everyField.accountType = 3;
  everyField.auxText1 = "a1";
  everyField.customerNumber = 65535;
  everyField.auxText2 = "a2";
  everyField.date = "20991231";
  everyField.time = "23:59:59";
  everyField.auxFlag = 255;
  everyField.auxValue = -5;
  everyField.terminalID = -12;
  everyField.billType = 7;
  everyField.auxNumber = 65535;
  everyField.sequenceNumber = 99;
  const std::initializer_list<std::string> common = {"-4", "a2",          "20991231", "23:59:59",
                                                     "T",  "-2147483648", "-5",       "00-12",
                                                     "7",  "65535",       "99",       "T"};
  const auto withType = [&](uint16_t type) {
    TransactionRequest r = everyField;
    r.requestType = type;
    return r;
  };
  const auto message = [&](std::initializer_list<std::string> head) {
    std::vector<std::string> fields(head);
    fields.insert(fields.end(), common.begin(), common.end());
    std::string text(1, '\x02');
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "\x1C" : "") + fields[i];
    return text + '\x03';
  };

  TransactionRequest trackData = sample::CardTextBalanceQuery();
  trackData.cardID = "%B6036^NAME\xE9^2512?";
  trackData.terminalID = 123456;
  trackData.amount = std::numeric_limits<int32_t>::max();
  trackData.transactionCode = KTN_TRANSACTION_CREDIT;
  TransactionRequest emptyTexts = sample::CardTextBalanceQuery();
  emptyTexts.requestType = KTN_REQUEST_CARD_NUMBER;
  emptyTexts.cardID = "";
  emptyTexts.auxText1 = "";
  emptyTexts.date = "";
  emptyTexts.time = "";
  emptyTexts.auxValue = 1;

  return {
      {"a card text's balance query", sample::CardTextBalanceQuery(),
       Framed({"2", "1234=5678", "12", "", "20240115", "13:05:09", "F", "0", "0", "00001", "6", "0",
               "1", "F"})},
      {"type 1 with every field at a limit", withType(1),
       message({"1", "6036 0001=99", "3", "65535", "a1"})},
      {"type 2 with every field at a limit", withType(2), message({"2", "6036 0001=99"})},
      {"type 3 with every field at a limit", withType(3), message({"3"})},
      {"type 4 with every field at a limit", withType(4), message({"4"})},
      {"track data, a long terminal ID and the largest amount", trackData,
       Framed({"2", "%B6036^NAME\xE9^2512?", "13", "", "20240115", "13:05:09", "F", "2147483647",
               "0", "123456", "6", "0", "1", "F"})},
      {"type 1 with empty texts", emptyTexts,
       Framed(
           {"1", "", "0", "0", "", "12", "", "", "", "F", "0", "1", "00001", "6", "0", "1", "T"})},
  };
}

// A reply's fields as their texts on the wire, as the simulator builds them.
using ReplyWireFields = sim::ReplyFields;

// What the parser gives for a reply.
struct ParsedReply {
  bool approved;
  int32_t code;
  std::string message;
  int32_t balance;
  int32_t number;
  std::string text1;
  std::string text2;
  uint8_t flag;
};

// The request type decides which fields reach the wire: the same reply has 8 fields for types 1
// and 2, 9 for type 4 and 10 for type 3. The parser must therefore know the type of the request it
// reads an answer to.
struct ReplyWireCase {
  const char* what;
  uint16_t requestType;
  // Numbers are held as text so that a case can send malformed or oversized ones.
  ReplyWireFields fields;
  std::string text;  // STX through ETX; the LRC follows it on the wire
  ParsedReply parsed;
};

inline std::vector<ReplyWireCase> ReplyWireCases() {
  // Filled by position, so the order must follow the members of the simulator's struct. A3 and B34
  // differ from the message to show which text the parser kept.
  const ReplyWireFields approval = {"T",     "0", "A3",    "B34",    "Approved",
                                    "12345", "7", "first", "second", "T"};
  // Changes a copy, so no case affects another.
  const auto with = [&](auto change) {
    ReplyWireFields f = approval;
    change(f);
    return f;
  };
  return {
      {"an approval, type 1",
       1,
       approval,
       Framed({"T", "0", "Approved", "12345", "7", "first", "second", "T"}),
       {true, 0, "Approved", 12345, 7, "first", "second", 1}},
      {"type 2 reads the same fields",
       2,
       approval,
       Framed({"T", "0", "Approved", "12345", "7", "first", "second", "T"}),
       {true, 0, "Approved", 12345, 7, "first", "second", 1}},
      {"type 3: the last of its three message texts",
       3,
       approval,
       Framed({"T", "0", "A3", "B34", "Approved", "12345", "7", "first", "second", "T"}),
       {true, 0, "Approved", 12345, 7, "first", "second", 1}},
      {"type 3: an empty message keeps the text before it",
       3,
       with([](ReplyWireFields& f) { f.message.clear(); }),
       Framed({"T", "0", "A3", "B34", "", "12345", "7", "first", "second", "T"}),
       {true, 0, "B34", 12345, 7, "first", "second", 1}},
      {"type 3: only the first text",
       3,
       with([](ReplyWireFields& f) {
         // With both later texts empty, the parser falls back to the first, A3. The empty ones are
         // still sent.
         f.typeThreeOrFourText.clear();
         f.message.clear();
       }),
       Framed({"T", "0", "A3", "", "", "12345", "7", "first", "second", "T"}),
       {true, 0, "A3", 12345, 7, "first", "second", 1}},
      {"type 4: its one extra text",
       4,
       with([](ReplyWireFields& f) { f.message.clear(); }),
       Framed({"T", "0", "B34", "", "12345", "7", "first", "second", "T"}),
       {true, 0, "B34", 12345, 7, "first", "second", 1}},
      {"a decline keeps the server's fields",
       1,
       {"F", "51", "", "", "Insufficient funds.", "-150", "3", "", "****3210", "F"},
       Framed({"F", "51", "Insufficient funds.", "-150", "3", "", "****3210", "F"}),
       {false, 51, "Insufficient funds.", -150, 3, "", "****3210", 0}},
      {"status FAI and flag TRUE",
       1,
       with([](ReplyWireFields& f) {
         // FAI declines just as F does, and TRUE sets the flag just as T does.
         f.status = "FAI";
         f.code = "-7";
         f.flag = "TRUE";
       }),
       Framed({"FAI", "-7", "Approved", "12345", "7", "first", "second", "TRUE"}),
       {false, -7, "Approved", 12345, 7, "first", "second", 1}},
      {"an empty status approves; numbers without digits are 0",
       1,
       with([](ReplyWireFields& f) {
         f.status.clear();
         // The leading space is skipped and reading stops at the x, which gives 42.
         f.code = " 42x";
         f.balance = "abc";
         f.number = "";
       }),
       Framed({"", " 42x", "Approved", "abc", "", "first", "second", "T"}),
       {true, 42, "Approved", 0, 0, "first", "second", 1}},
      {"numbers beyond 32 bits give the nearest limit",
       1,
       with([](ReplyWireFields& f) {
         f.balance = "-99999999999";
         // This is 2 to the power 32, whose low 32 bits are 0, so the expected maximum tells
         // limiting apart from cutting off the high bits.
         f.number = "4294967296";
       }),
       Framed({"T", "0", "Approved", "-99999999999", "4294967296", "first", "second", "T"}),
       {true, 0, "Approved", std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max(), "first", "second", 1}},
  };
}

}  // namespace ktn::test
