// The simulator's side of the wire, free of I/O: the request message as the
// server reads it, the reply text it answers with, and the account book.
// Builds natively too, so that its rules are tested without Wine.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/card_mask.h"

namespace ktn::sim {

// The request's fields as they stood on the wire, by request type: types 1
// and 2 carry cardID, type 1 also accountType, customerNumber and auxText1.
struct DecodedRequest {
  int requestType = 0;
  std::string cardID;
  int accountType = 0;
  int64_t customerNumber = 0;
  std::string auxText1;
  int64_t transactionCode = 0;
  std::string auxText2;
  std::string date;
  std::string time;
  bool auxFlag = false;
  int64_t amount = 0;
  int64_t auxValue = 0;
  std::string terminalID;  // as sent: at least five characters, zero-padded
  int64_t billType = 0;
  int64_t auxNumber = 0;
  int64_t sequenceNumber = 0;
  bool closingFlag = false;
};

enum class LrcState {
  kGood,  // the last byte is the check value of the text before it
  kZero,  // the text ends at its ETX: the LRC was 0x00, which cannot travel
  kBad,
};

// Checks the decrypted request text (STX through LRC).
LrcState CheckRequestLrc(std::string_view text);
std::string_view LrcStateName(LrcState state);

// Reads the message from its STX to its first ETX; the LRC is not looked
// at. Every field must have the form the message layout gives it (digits,
// flags "T"/"F", the field count of the type). Returns the empty text on
// success, else what is wrong.
std::string DecodeRequest(std::string_view text, DecodedRequest& out);

// A text as a log line shows it: printable bytes but blank and "%" as
// they are, every other byte as %XX, so that a line splits at its blanks.
std::string EscapeForLog(std::string_view text);

// Hex digits, either case, two a byte; nullopt for anything else.
std::optional<std::string> FromHex(std::string_view hex);

// "%XX" stands for the byte XX, every other byte for itself; nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// The text form of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the
// digits upper case.
bool IsGuidText(std::string_view text);

// A card ID as a log may show it (common/card_mask.h).
using common::MaskCard;

// The decoded fields as one line of key=value pairs, the card masked.
std::string DescribeRequest(const DecodedRequest& request);

// The decoded fields in the clear, in three texts that fit the message,
// replyText1 and replyText2 of the response (127 bytes each for requests of
// ordinary size). Only ever sent back to the client that sent them.
std::array<std::string, 3> EchoRequest(const DecodedRequest& request);

// The reply's fields, each as its text on the wire.
struct ReplyFields {
  std::string status;
  std::string code;
  std::string typeThreeText;        // sent for request type 3 only
  std::string typeThreeOrFourText;  // sent for request types 3 and 4
  std::string message;
  std::string balance;
  std::string number;
  std::string text1;
  std::string text2;
  std::string flag;
};

// The reply text: STX status FS code FS [typeThreeText FS]
// [typeThreeOrFourText FS] message FS
// balance FS number FS text1 FS text2 FS flag ETX LRC. An LRC of 0x00 would
// be lost in the text cipher (it drops zero bytes), so such a reply gets a
// blank after its closing flag, which only the flag's first byte counts.
std::string BuildReplyText(ReplyFields fields, int requestType);

// A reply text (as BuildReplyText writes it) with an LRC of 0x00 and its
// ETX as the last byte of a 32-byte block: the closing flag gets filler
// after its first byte ("F" when it has none) until both hold. Once the
// text cipher has dropped the zero LRC, no byte follows the ETX in the
// reply's whole blocks, so the client cannot tell that the reply is
// complete.
std::string EndAtBlockWithZeroLrc(std::string_view replyText);

// Server result codes and texts of the simulator.
inline constexpr int kApproved = 0;
inline constexpr int kInvalidTransaction = 12;
inline constexpr int kInvalidAmount = 13;
inline constexpr int kCardNotOnFile = 14;
inline constexpr int kFormatError = 30;
inline constexpr int kInsufficientFunds = 51;
inline constexpr int kBalanceLimit = 61;
inline constexpr int kSystemError = 91;
inline constexpr int kCheckFailed = 96;

// Card IDs and their balances in cents.
class AccountBook {
 public:
  // The accounts the simulator starts with when it is given no file.
  static AccountBook Defaults();

  // One account a line: the balance in cents, one blank, the card ID (the
  // rest of the line, blanks and "=" included). Blank lines and lines
  // starting with "#" are skipped. Returns the empty text on success.
  std::string Parse(std::string_view text);
  std::string Format() const;

  std::optional<int32_t> Balance(std::string_view cardID) const;
  void Set(std::string_view cardID, int32_t balance);
  std::size_t size() const { return balances_.size(); }

 private:
  std::map<std::string, int32_t, std::less<>> balances_;
};

// What a request does to the book: the reply's fields and, for an approved
// posting, the card's new balance (the caller stores it before it answers).
struct Outcome {
  ReplyFields reply;
  std::optional<int32_t> newBalance;
};

// Balance query (12), credit (13) and debit (4) for requests of types 1 and
// 2; types 3 and 4 carry no card and get a status answer with their
// extra texts.
// transactionNumber goes into the reply's number field.
Outcome Decide(const AccountBook& book, const DecodedRequest& request, int32_t transactionNumber);

// A declining answer with the given code and message.
ReplyFields Decline(int code, std::string message);

}  // namespace ktn::sim
