// The simulator's request reader, reply writer and account rules.
#include "tools/transaction_server/server_codec.h"

#include <charconv>
#include <iterator>
#include <limits>
#include <vector>

#include "common/hex.h"
#include "include/ktn_records.h"
#include "ktnlink/request_message.h"

namespace ktn::sim {
namespace {

// Field counts between STX and ETX: the type digit, the type's own fields,
// the eleven common fields and the closing flag.
constexpr std::size_t kCommonFields = 11;
// Type 1 comes to 1 + 4 + 11 + 1 = 17 fields, type 2 to 14, types 3 and 4 to 13. DecodeRequest
// indexes its fields on the strength of this count, so a field added to the reading there has to
// be added here too.
constexpr std::size_t FieldCount(int requestType) {
  const std::size_t ownFields = requestType == KTN_REQUEST_CARD_NUMBER ? 4
                                : requestType == KTN_REQUEST_CARD_TEXT ? 1
                                                                       : 0;
  return 1 + ownFields + kCommonFields + 1;
}

// Gives at least one field, even for an empty body, so DecodeRequest may look at f[0] unchecked.
// Neighbouring separators give an empty field between them. The views point into body's bytes and
// last no longer than these do.
std::vector<std::string_view> SplitFields(std::string_view body) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t fs = body.find(kFS);
    fields.push_back(body.substr(0, fs));
    if (fs == std::string_view::npos) return fields;
    body.remove_prefix(fs + 1);
  }
}

// "%d" form: an optional "-" and at least one digit, nothing else.
bool ReadNumber(std::string_view field, int64_t& value) {
  if (field.empty() || field == "-") return false;
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // end == last turns away trailing characters: "12a" stops at the "a" and fails, though value
  // then holds 12 already. A number beyond 64 bits comes back as an error, not as a wrapped value.
  return error == std::errc{} && end == last && field.front() != '+';
}

bool ReadFlag(std::string_view field, bool& value) {
  if (field != "T" && field != "F") return false;
  value = field == "T";
  return true;
}

}  // namespace

// A blank becomes %20 and the escape character itself %25, so "a b%" comes out as "a%20b%25" and
// an escape cannot be confused with a literal percent sign.
std::string EscapeForLog(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte > 0x20 && byte < 0x7F && c != '%') {
      out += c;
    } else {
      out += '%' + hex::Encode(std::span(&byte, 1));
    }
  }
  return out;
}

namespace {

std::string Flag(bool value) { return value ? "T" : "F"; }

// The type's own fields, then the common ones, with the card as given.
std::string TypeFields(const DecodedRequest& r, std::string_view card) {
  std::string out = "type=" + std::to_string(r.requestType);
  if (r.requestType == KTN_REQUEST_CARD_NUMBER || r.requestType == KTN_REQUEST_CARD_TEXT)
    out += " card=" + std::string(card);
  if (r.requestType == KTN_REQUEST_CARD_NUMBER) {
    out += " acct=" + std::to_string(r.accountType) + " cust=" + std::to_string(r.customerNumber) +
           " aux1=" + r.auxText1;
  }
  return out;
}

// What is asked and when: the transaction code, the second auxiliary text,
// the request's date and time, the flag and the amount.
std::string TransactionFields(const DecodedRequest& r) {
  return "code=" + std::to_string(r.transactionCode) + " aux2=" + r.auxText2 + " date=" + r.date +
         " time=" + r.time + " flag=" + Flag(r.auxFlag) + " amount=" + std::to_string(r.amount);
}

// Who asks: the auxiliary value, the terminal, the bill type, the auxiliary
// number, the sequence number and the closing flag.
std::string TerminalFields(const DecodedRequest& r) {
  return "auxv=" + std::to_string(r.auxValue) + " term=" + r.terminalID +
         " bill=" + std::to_string(r.billType) + " auxn=" + std::to_string(r.auxNumber) +
         " seq=" + std::to_string(r.sequenceNumber) + " close=" + Flag(r.closingFlag);
}

// posted tells whether the balance changes and becomes the closing flag: "T" for credits and
// debits, "F" for balance inquiries and status answers.
ReplyFields Approve(std::string message, int32_t balance, int32_t number, std::string_view card,
                    bool posted) {
  ReplyFields reply;
  reply.status = Flag(true);
  reply.code = std::to_string(kApproved);
  reply.message = std::move(message);
  reply.balance = std::to_string(balance);
  reply.number = std::to_string(number);
  reply.text1 = "Tessaron card system";
  reply.text2 = MaskCard(card);
  reply.flag = Flag(posted);
  return reply;
}

}  // namespace

LrcState CheckRequestLrc(std::string_view text) {
  if (text.empty()) return LrcState::kBad;
  const auto last = static_cast<uint8_t>(text.back());
  if (last == ComputeLRC(text.substr(0, text.size() - 1))) return LrcState::kGood;
  // A zero LRC ends the text at its ETX; the ETX is then the last byte.
  if (last == static_cast<uint8_t>(kETX) && text.find(kETX) == text.size() - 1 &&
      ComputeLRC(text) == 0) {
    return LrcState::kZero;
  }
  return LrcState::kBad;
}

std::string_view LrcStateName(LrcState state) {
  // The log's word for each state, in the order of LrcState.
  static constexpr std::string_view kNames[] = {"good", "zero", "bad"};
  // Stops the build when a state is put in before kBad without a word for it. kBad has to stay the
  // last state, since its value plus one is taken as the count.
  static_assert(std::size(kNames) == static_cast<std::size_t>(LrcState::kBad) + 1);
  return kNames[static_cast<std::size_t>(state)];
}

std::string DecodeRequest(std::string_view text, DecodedRequest& out) {
  // Reset first, so nothing of an earlier request survives in out. When a later check fails, the
  // fields read up to then stay filled in, and the caller has to go by the returned text.
  out = DecodedRequest{};
  if (text.empty() || text.front() != kSTX) return "no STX at the start";
  const std::size_t etx = text.find(kETX);
  if (etx == std::string_view::npos) return "no ETX";
  // etx is at least 1 here because byte 0 is the STX, so etx - 1 cannot wrap. With the ETX right
  // after the STX the body is empty, f[0] is empty too, and the type check refuses it.
  const std::vector<std::string_view> f = SplitFields(text.substr(1, etx - 1));

  if (f[0].size() != 1 || f[0][0] < '1' || f[0][0] > '4') return "request type not 1 to 4";
  out.requestType = f[0][0] - '0';
  // Checked before any further field is read, so that each f[i++] below stays within f. For type
  // 1, i runs from 1 to 16 over the 17 fields, for type 3 from 1 to 12 over the 13.
  if (f.size() != FieldCount(out.requestType)) {
    return "type " + std::to_string(out.requestType) + " wants " +
           std::to_string(FieldCount(out.requestType)) + " fields, got " + std::to_string(f.size());
  }

  std::size_t i = 1;
  if (out.requestType == KTN_REQUEST_CARD_NUMBER || out.requestType == KTN_REQUEST_CARD_TEXT)
    out.cardID = f[i++];
  if (out.requestType == KTN_REQUEST_CARD_NUMBER) {
    if (f[i].size() != 1 || f[i][0] < '0' || f[i][0] > '9') return "account type not a digit";
    out.accountType = f[i++][0] - '0';
    if (!ReadNumber(f[i++], out.customerNumber)) return "customer number not a number";
    out.auxText1 = f[i++];
  }
  // i now stands at the first common field: 5 for type 1, 2 for type 2, 1 for types 3 and 4. The
  // reads share this one index, so their order is the order on the wire.
  if (!ReadNumber(f[i++], out.transactionCode)) return "transaction code not a number";
  out.auxText2 = f[i++];
  out.date = f[i++];
  out.time = f[i++];
  if (!ReadFlag(f[i++], out.auxFlag)) return "flag field not T or F";
  if (!ReadNumber(f[i++], out.amount)) return "amount not a number";
  if (!ReadNumber(f[i++], out.auxValue)) return "value field not a number";
  out.terminalID = f[i++];
  if (out.terminalID.size() < 5) return "terminal ID shorter than five characters";
  if (!ReadNumber(f[i++], out.billType)) return "bill type not a number";
  if (!ReadNumber(f[i++], out.auxNumber)) return "number field not a number";
  if (!ReadNumber(f[i++], out.sequenceNumber)) return "sequence number not a number";
  if (!ReadFlag(f[i++], out.closingFlag)) return "closing flag not T or F";
  return {};
}

std::optional<std::string> FromHex(std::string_view text) { return hex::Decode(text); }

bool IsGuidText(std::string_view text) {
  // Each dot stands for one upper-case hex digit; braces and hyphens stand for themselves. The
  // form has 38 characters, and the length test lets the loop index both texts with the same i.
  constexpr std::string_view kForm = "{........-....-....-....-............}";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] == '.') {
      if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'))) {
        return false;
      }
    } else if (text[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    uint8_t byte = 0;
    // Both digits must lie within text: "%4" has size 2, and 0 + 2 >= 2 fails it, while "%41" has
    // size 3 and gives "A".
    if (i + 2 >= text.size() || !hex::DecodePairs(text.data() + i + 1, 1, &byte)) {
      return std::nullopt;
    }
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

std::string DescribeRequest(const DecodedRequest& r) {
  DecodedRequest shown = r;
  shown.auxText1 = EscapeForLog(r.auxText1);
  shown.auxText2 = EscapeForLog(r.auxText2);
  shown.date = EscapeForLog(r.date);
  shown.time = EscapeForLog(r.time);
  shown.terminalID = EscapeForLog(r.terminalID);
  // Masked first, then escaped: MaskCard has to see the card's own characters, not the %XX groups
  // that escaping puts in their place.
  return TypeFields(shown, EscapeForLog(MaskCard(r.cardID))) + ' ' + TransactionFields(shown) +
         ' ' + TerminalFields(shown);
}

std::array<std::string, 3> EchoRequest(const DecodedRequest& r) {
  return {TypeFields(r, r.cardID), TransactionFields(r), TerminalFields(r)};
}

std::string BuildReplyText(ReplyFields fields, int requestType) {
  const auto build = [&] {
    std::string text(1, kSTX);
    const auto put = [&](const std::string& field) {
      text += field;
      text += kFS;
    };
    put(fields.status);
    put(fields.code);
    // Card requests get 8 fields, type 4 gets 9 and type 3 gets 10. An empty field is still sent
    // with its separator, since a field is known by its position.
    if (requestType == KTN_REQUEST_NO_CARD_3) put(fields.typeThreeText);
    if (requestType == KTN_REQUEST_NO_CARD_3 || requestType == KTN_REQUEST_NO_CARD_4)
      put(fields.typeThreeOrFourText);
    put(fields.message);
    put(fields.balance);
    put(fields.number);
    put(fields.text1);
    put(fields.text2);
    text += fields.flag;
    text += kETX;
    return text;
  };
  std::string text = build();
  if (ComputeLRC(text) == 0) {
    // The LRC is an XOR, so one added blank (0x20) turns a value of 0x00 into 0x20. The rebuilt
    // text needs no second check.
    fields.flag += ' ';
    text = build();
  }
  text += static_cast<char>(ComputeLRC(text));
  return text;
}

std::string EndAtBlockWithZeroLrc(std::string_view replyText) {
  constexpr std::size_t kBlock = 32;
  // Filler bytes are neither framing nor control characters, so that they
  // stay inside the flag field, whose first byte alone counts.
  const auto plain = [](unsigned c) { return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFE); };
  const std::size_t etx = replyText.find(kETX);
  const std::size_t flag = replyText.rfind(kFS, etx) + 1;
  // STX through the flag's first byte.
  std::string head(replyText.substr(0, flag));
  head += flag < etx ? replyText[flag] : 'F';
  // At least two filler bytes, then as many as bring the ETX to a block's end.
  const std::size_t filler = 2 + (kBlock - (head.size() + 3) % kBlock) % kBlock;
  // The 3 above counts the two least filler bytes and the ETX. With a head of 40 bytes, 43 % 32 is
  // 11, so 21 more bytes are needed: filler is 23, and 40 + 23 + 1 = 64 puts the ETX at the end of
  // the second block. The outer % kBlock adds nothing when the length already fits.
  std::string text = head + std::string(filler, 'A') + kETX;
  // The last two filler bytes cancel what the rest leaves in the LRC.
  const unsigned rest = ComputeLRC(text) ^ 'A' ^ 'A';
  // Looks for two plain bytes whose XOR is rest. For a rest of 0x20, a from 0x20 to 0x3F leaves b
  // below 0x20, a control character, so the first pair that will do is 0x40 and 0x60.
  for (unsigned a = 0x20; a <= 0xFE; ++a) {
    const unsigned b = rest ^ a;
    if (!plain(a) || !plain(b)) continue;
    text[text.size() - 3] = static_cast<char>(a);
    text[text.size() - 2] = static_cast<char>(b);
    break;
  }
  text += '\0';
  return text;
}

AccountBook AccountBook::Defaults() {
  AccountBook book;
  book.Set("6036001234567890", 12345);         // the demo card
  book.Set("6036009876543210", -150);          // overdrawn
  book.Set("6036005555666677=2512101", 5000);  // as a swipe reads it
  book.Set("1234=5678", 2500);
  return book;
}

std::string AccountBook::Parse(std::string_view text) {
  // Cleared before reading, so after an error the book holds just the accounts above the bad line,
  // and the former ones are gone.
  balances_.clear();
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank + 1 == line.size()) {
      return where + "want a balance, a blank and a card ID";
    }
    int32_t balance = 0;
    const std::string_view number = line.substr(0, blank);
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), balance);
    // "12.50" stops at the dot and "3000000000" is out of range; both fail. A line that begins
    // with a blank gives an empty number and fails as well.
    if (error != std::errc{} || end != number.data() + number.size()) {
      return where + "balance is not a 32-bit number of cents";
    }
    const std::string_view card = line.substr(blank + 1);
    if (card.find('\0') != std::string_view::npos) return where + "card ID holds a NUL";
    // Set would replace the first balance without a word.
    if (balances_.contains(card)) return where + "card listed twice";
    Set(card, balance);
  }
  return {};
}

std::string AccountBook::Format() const {
  std::string text = "# Simulator accounts: balance in cents, one blank, the card ID.\n";
  for (const auto& [card, balance] : balances_) {
    text += std::to_string(balance) + ' ' + card + '\n';
  }
  return text;
}

std::optional<int32_t> AccountBook::Balance(std::string_view cardID) const {
  const auto it = balances_.find(cardID);
  if (it == balances_.end()) return std::nullopt;
  return it->second;
}

void AccountBook::Set(std::string_view cardID, int32_t balance) {
  const auto it = balances_.find(cardID);
  if (it == balances_.end()) {
    balances_.emplace(std::string(cardID), balance);
  } else {
    it->second = balance;
  }
}

ReplyFields Decline(int code, std::string message) {
  ReplyFields reply;
  reply.status = Flag(false);
  reply.code = std::to_string(code);
  reply.message = std::move(message);
  reply.balance = std::to_string(0);
  reply.number = std::to_string(0);
  reply.flag = Flag(false);
  return reply;
}

Outcome Decide(const AccountBook& book, const DecodedRequest& r, int32_t transactionNumber) {
  if (r.requestType == KTN_REQUEST_NO_CARD_3 || r.requestType == KTN_REQUEST_NO_CARD_4) {
    ReplyFields reply = Approve("Status request approved.", 0, transactionNumber, {}, false);
    reply.typeThreeText = "Tessaron transaction server";
    reply.typeThreeOrFourText = "Terminal " + r.terminalID;
    reply.text2.clear();
    return {reply, std::nullopt};
  }

  const std::optional<int32_t> balance = book.Balance(r.cardID);
  // Looked up before the transaction code is judged: an unknown card is declined as not on file
  // even when its code is invalid too.
  if (!balance) return {Decline(kCardNotOnFile, "Card not on file."), std::nullopt};
  const auto declineWithBalance = [&](int code, std::string message) {
    ReplyFields reply = Decline(code, std::move(message));
    reply.balance = std::to_string(*balance);
    reply.number = std::to_string(transactionNumber);
    reply.text2 = MaskCard(r.cardID);
    return Outcome{reply, std::nullopt};
  };

  switch (r.transactionCode) {
    case KTN_TRANSACTION_BALANCE:
      return {Approve("Balance inquiry approved.", *balance, transactionNumber, r.cardID, false),
              std::nullopt};
    case KTN_TRANSACTION_CREDIT:
    case KTN_TRANSACTION_DEBIT: {
      if (r.amount <= 0 || r.amount > std::numeric_limits<int32_t>::max()) {
        return declineWithBalance(kInvalidAmount, "Invalid amount.");
      }
      const bool credit = r.transactionCode == KTN_TRANSACTION_CREDIT;
      // Summed in 64 bits, so the limits can be tested afterwards. A balance of 2147483600 and a
      // credit of 100 give 2147483700, above 2147483647, and are declined.
      const int64_t next = int64_t{*balance} + (credit ? r.amount : -r.amount);
      // The floor of 0 holds for debits alone: from 12345 a debit of 12345 leaves 0 and passes,
      // one of 12346 is declined. A credit of 100 to an account at -150 is approved and leaves it
      // at -50.
      if (!credit && next < 0) return declineWithBalance(kInsufficientFunds, "Insufficient funds.");
      if (next > std::numeric_limits<int32_t>::max()) {
        return declineWithBalance(kBalanceLimit, "Balance limit exceeded.");
      }
      // Fits 32 bits: the upper limit was just tested, a debit ends at 0 or more, and a credit
      // ends above the old balance.
      const auto newBalance = static_cast<int32_t>(next);
      return {Approve(credit ? "Credit approved." : "Debit approved.", newBalance,
                      transactionNumber, r.cardID, true),
              newBalance};
    }
    default:
      return declineWithBalance(kInvalidTransaction, "Invalid transaction.");
  }
}

}  // namespace ktn::sim
