// The simulator's codec against the library's own: requests that the
// library encodes decode field by field, replies that the simulator builds
// pass the library's check and parse back into the fields they carry.
#include "tools/transaction_server/server_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>

#include "ktnlink/reply_message.h"
#include "ktnlink/request_message.h"
#include "tools/transaction_server/control_plan.h"
#include "tools/sample_request.h"
#include "tests/support/wire_cases.h"

namespace ktn::sim {
namespace {

std::string Encode(const TransactionRequest& request) {
  std::array<char, kMessageBufferSize> buffer{};
  EXPECT_EQ(EncodeRequest(request, buffer), nullptr);
  // The LRC may be 0x00; the text then ends at its ETX, as on the wire.
  return std::string(buffer.data());
}

// The request table that the library's encoder writes too: every field of
// the record back from its text.
TEST(ServerCodec, DecodesEveryWireCase) {
  for (const ktn::test::RequestWireCase& c : ktn::test::RequestWireCases()) {
    SCOPED_TRACE(c.what);
    const TransactionRequest& r = c.record;
    const std::string text = c.message + static_cast<char>(ComputeLRC(c.message));
    EXPECT_EQ(CheckRequestLrc(text), LrcState::kGood);
    DecodedRequest d;
    ASSERT_EQ(DecodeRequest(text, d), "");
    EXPECT_EQ(d.requestType, r.requestType);
    if (r.requestType <= 2) {
      EXPECT_EQ(d.cardID, r.cardID);
    }
    if (r.requestType == 1) {
      EXPECT_EQ(d.accountType, r.accountType);
      EXPECT_EQ(d.customerNumber, r.customerNumber);
      EXPECT_EQ(d.auxText1, r.auxText1);
    }
    // The fields that every type carries but the terminal (below).
    EXPECT_EQ(std::make_tuple(d.transactionCode, d.auxText2, d.date, d.time, d.auxFlag, d.amount,
                              d.auxValue, d.billType, d.auxNumber, d.sequenceNumber, d.closingFlag),
              std::make_tuple(int64_t{r.transactionCode}, std::string(r.auxText2),
                              std::string(r.date), std::string(r.time), r.auxFlag != 0,
                              int64_t{r.amount}, int64_t{r.auxValue}, int64_t{r.billType},
                              int64_t{r.auxNumber}, int64_t{r.sequenceNumber}, r.auxValue != 0));
    // The terminal ID as sent: its decimal form, zero-padded to five.
    std::string terminal = std::to_string(r.terminalID);
    terminal.insert(0, terminal.size() < 5 ? 5 - terminal.size() : 0, '0');
    EXPECT_EQ(d.terminalID, terminal);
  }
}

// The echo carries the decoded fields back in three texts.
TEST(ServerCodec, EchoOfEveryField) {
  const ktn::test::RequestWireCase c = ktn::test::RequestWireCases().at(1);
  DecodedRequest d;
  ASSERT_EQ(DecodeRequest(c.message + static_cast<char>(ComputeLRC(c.message)), d), "");
  const auto echo = EchoRequest(d);
  EXPECT_EQ(echo[0], "type=1 card=6036 0001=99 acct=3 cust=65535 aux1=a1");
  EXPECT_EQ(echo[1], "code=-4 aux2=a2 date=20991231 time=23:59:59 flag=T amount=-2147483648");
  EXPECT_EQ(echo[2], "auxv=-5 term=00-12 bill=7 auxn=65535 seq=99 close=T");
}

TEST(ServerCodec, CardTextBalanceQueryAndItsLogLine) {
  const std::string text = Encode(ktn::sample::CardTextBalanceQuery());
  ASSERT_EQ(text.size(), 56u);
  EXPECT_EQ(static_cast<uint8_t>(text.back()), 0x12);
  EXPECT_EQ(CheckRequestLrc(text), LrcState::kGood);
  DecodedRequest d;
  ASSERT_EQ(DecodeRequest(text, d), "");
  EXPECT_EQ(DescribeRequest(d),
            "type=2 card=****678 code=12 aux2= date=20240115 time=13:05:09 flag=F amount=0 "
            "auxv=0 term=00001 bill=6 auxn=0 seq=1 close=F");
  // The log never shows a short card ID either, and escapes blanks.
  d.cardID = "12 4";
  d.auxText2 = "a b%";
  EXPECT_EQ(DescribeRequest(d).substr(0, 36), "type=2 card=****4 code=12 aux2=a%20b");
}

TEST(ServerCodec, RequestLrcStates) {
  std::string text = Encode(ktn::sample::CardTextBalanceQuery());
  EXPECT_EQ(CheckRequestLrc(text), LrcState::kGood);
  text.back() ^= 0x01;
  EXPECT_EQ(CheckRequestLrc(text), LrcState::kBad);
  text.pop_back();  // ends at ETX, but its check value is not 0
  EXPECT_EQ(CheckRequestLrc(text), LrcState::kBad);
  // A message whose check value is 0 travels without its LRC.
  const std::string zeroLrc = std::string("\x02") + "\x01\x02" + "\x03";  // 1 ^ 2 ^ 3 = 0
  EXPECT_EQ(CheckRequestLrc(zeroLrc), LrcState::kZero);
  EXPECT_EQ(CheckRequestLrc(zeroLrc + '\x01'), LrcState::kBad);
  EXPECT_EQ(CheckRequestLrc(""), LrcState::kBad);
}

TEST(ServerCodec, RefusesMalformedRequests) {
  const std::string good = Encode(ktn::sample::CardTextBalanceQuery());
  struct Case {
    const char* what;
    std::string text;
  };
  std::string extraField = good;
  extraField.insert(extraField.find("1234"), std::string("x") + kFS);
  std::string badFlag = good;
  badFlag[badFlag.find(std::string(1, kFS) + "F" + kFS) + 1] = 'X';
  const Case cases[] = {
      {"empty", ""},
      {"no STX", good.substr(1)},
      {"no ETX", good.substr(0, good.find(kETX))},
      {"type 5", std::string("\x02") + "5" + kFS + "\x03"},
      {"one field too many", extraField},
      {"flag not T or F", badFlag},
      {"amount with a plus",
       std::string(good).replace(good.find(std::string(1, kFS) + "0" + kFS) + 1, 1, "+0")},
  };
  for (const Case& c : cases) {
    DecodedRequest d;
    EXPECT_NE(DecodeRequest(c.text, d), "") << c.what;
  }
}

// The reply table that the library's parser reads too.
TEST(ServerCodec, BuildsEveryReplyWireCase) {
  for (const ktn::test::ReplyWireCase& c : ktn::test::ReplyWireCases()) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(ComputeLRC(c.text), 0) << "a reply of the table must be able to travel as it is";
    EXPECT_EQ(EscapeForLog(BuildReplyText(c.fields, c.requestType)),
              EscapeForLog(c.text + static_cast<char>(ComputeLRC(c.text))));
  }
}

// The reply that a client cannot tell from an unfinished one: its ETX ends
// a 32-byte block and its LRC is 0x00; it still parses to the same fields.
TEST(ServerCodec, BlockEndZeroLrcReply) {
  for (const std::string& message : {std::string(""), std::string("Approved."),
                                     std::string(40, 'm'), std::string("\xE9t\xE9")}) {
    for (int type = 1; type <= 4; ++type) {
      SCOPED_TRACE(std::to_string(type) + " " + message);
      ReplyFields f = Decline(kCardNotOnFile, message);
      f.flag = "TRUE";
      const std::string text = EndAtBlockWithZeroLrc(BuildReplyText(f, type));
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text.back(), '\0');
      const std::string_view throughEtx(text.data(), text.size() - 1);
      EXPECT_EQ(throughEtx.size() % 32, 0u);
      EXPECT_EQ(throughEtx.find(kETX), throughEtx.size() - 1);
      EXPECT_EQ(ComputeLRC(throughEtx), 0);
      TransactionResponse response{};
      EXPECT_FALSE(ParseReply(throughEtx, static_cast<uint16_t>(type), response));
      EXPECT_EQ(response.resultCode, kCardNotOnFile);
      EXPECT_STREQ(response.message, message.c_str());
      EXPECT_EQ(response.replyFlag, 1);
    }
  }
}

TEST(ServerCodec, AReplyNeverCarriesAZeroLrc) {
  // Vary the number and a text until the plain reply's check value comes
  // out as 0: some of these replies must have needed the blank.
  ReplyFields f = Decline(kCardNotOnFile, "Card not on file.");
  int hits = 0;
  for (int c = 0x20; c <= 0xFF; ++c) {
    for (int n = 0; n < 40; ++n) {
      f.text1 = std::string(1, static_cast<char>(c));
      f.number = std::to_string(n);
      const std::string text = BuildReplyText(f, 2);
      ASSERT_NE(text.back(), '\0');
      ASSERT_TRUE(ReplyPassesCheck(text));
      if (text.find(std::string("F ") + kETX) != std::string::npos) ++hits;
    }
  }
  EXPECT_GT(hits, 0);  // the blank after the flag was needed, and added
}

TEST(ServerCodec, AccountRules) {
  const AccountBook book = AccountBook::Defaults();
  struct Case {
    const char* card;
    int64_t code;
    int64_t amount;
    std::string status;
    std::string resultCode;
    std::string balance;
    std::optional<int32_t> newBalance;
  };
  const Case cases[] = {
      {"6036001234567890", KTN_TRANSACTION_BALANCE, 0, "T", "0", "12345", std::nullopt},
      {"6036001234567890", KTN_TRANSACTION_DEBIT, 345, "T", "0", "12000", 12000},
      {"6036001234567890", KTN_TRANSACTION_DEBIT, 12345, "T", "0", "0", 0},
      {"6036001234567890", KTN_TRANSACTION_DEBIT, 12346, "F", "51", "12345", std::nullopt},
      {"6036001234567890", KTN_TRANSACTION_CREDIT, 55, "T", "0", "12400", 12400},
      {"6036001234567890", KTN_TRANSACTION_CREDIT, 2147483647, "F", "61", "12345", std::nullopt},
      {"6036001234567890", KTN_TRANSACTION_CREDIT, 0, "F", "13", "12345", std::nullopt},
      {"6036001234567890", 7, 10, "F", "12", "12345", std::nullopt},
      {"6036009876543210", KTN_TRANSACTION_BALANCE, 0, "T", "0", "-150", std::nullopt},
      {"6036009876543210", KTN_TRANSACTION_DEBIT, 1, "F", "51", "-150", std::nullopt},
      {"6036009876543210", KTN_TRANSACTION_CREDIT, 150, "T", "0", "0", 0},
      {"6036005555666677=2512101", KTN_TRANSACTION_BALANCE, 0, "T", "0", "5000", std::nullopt},
      {"0000", KTN_TRANSACTION_BALANCE, 0, "F", "14", "0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.card) + " " + std::to_string(c.code));
    DecodedRequest r;
    r.requestType = KTN_REQUEST_CARD_TEXT;
    r.cardID = c.card;
    r.transactionCode = c.code;
    r.amount = c.amount;
    const Outcome o = Decide(book, r, 9);
    EXPECT_EQ(o.reply.status, c.status);
    EXPECT_EQ(o.reply.code, c.resultCode);
    EXPECT_EQ(o.reply.balance, c.balance);
    EXPECT_EQ(o.newBalance, c.newBalance);
    EXPECT_EQ(o.reply.flag, c.newBalance ? "T" : "F");
    EXPECT_FALSE(o.reply.message.empty());
  }
}

TEST(ServerCodec, AccountFileRoundTripAndErrors) {
  AccountBook book;
  ASSERT_EQ(book.Parse("# comment\r\n\n12345 6036001234567890\r\n-150 a card=with blanks\n"), "");
  EXPECT_EQ(book.Balance("a card=with blanks"), -150);
  EXPECT_EQ(book.Balance("6036001234567890"), 12345);
  AccountBook again;
  ASSERT_EQ(again.Parse(book.Format()), "");
  EXPECT_EQ(again.Format(), book.Format());
  EXPECT_EQ(again.size(), 2u);

  for (const char* bad : {"12345\n", "12345 \n", "x 1\n", "99999999999 1\n", "1 a\n2 a\n"}) {
    AccountBook b;
    EXPECT_NE(b.Parse(bad), "") << bad;
  }
}

TEST(ServerCodec, WireHelpers) {
  EXPECT_EQ(FromHex("00fF7a"), std::string("\x00\xFF\x7A", 3));
  EXPECT_EQ(FromHex(""), "");
  EXPECT_EQ(FromHex("0"), std::nullopt);
  EXPECT_EQ(FromHex("0g"), std::nullopt);
  EXPECT_EQ(PercentDecode("a%20b%25%00"), std::string("a b%\0", 5));
  EXPECT_EQ(PercentDecode("50%"), std::nullopt);
  EXPECT_EQ(PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("%zz"), std::nullopt);
  EXPECT_TRUE(IsGuidText("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"));
  EXPECT_FALSE(IsGuidText("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"));
  EXPECT_FALSE(IsGuidText("{3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  EXPECT_FALSE(IsGuidText("{3F2504E0+4F89-11D3-9A0C-0305E82C3301}"));
}

TEST(ServerCodec, ControlPlans) {
  Plan plan;
  ASSERT_EQ(ParsePlan("fault=split-reply  at=101 delay=5 keydelay=6 hold=7 keybits=1024 echo=1 "
                      "status= message=a%20b",
                      plan),
            "");
  EXPECT_EQ(plan.fault->name, "split-reply");
  EXPECT_EQ(plan.at, 101u);
  EXPECT_EQ(plan.delayMs, 5);
  EXPECT_EQ(plan.keyDelayMs, 6);
  EXPECT_EQ(plan.holdMs, 7);
  EXPECT_EQ(plan.keyBits, 1024);
  EXPECT_TRUE(plan.echo);
  EXPECT_EQ(plan.reply.at("status"), "");
  EXPECT_EQ(plan.reply.at("message"), "a b");
  ReplyFields fields;
  EXPECT_EQ(ReplyField(fields, "type3text"), &fields.typeThreeText);
  EXPECT_EQ(ReplyField(fields, "type3or4text"), &fields.typeThreeOrFourText);
  EXPECT_EQ(ReplyField(fields, "no-such-field"), nullptr);

  Plan stall;
  ASSERT_EQ(ParsePlan("fault=stall-key at=0 keyblob=0602a5ff keybits=4096", stall), "");
  EXPECT_EQ(stall.fault->name, "stall-key");
  EXPECT_EQ(stall.at, 0u);  // given: none of the key, not the fault's default
  EXPECT_EQ(stall.keyBlob, std::string("\x06\x02\xA5\xFF"));
  EXPECT_EQ(stall.keyBits, 4096);
  EXPECT_FALSE(Plan{}.at);
  EXPECT_EQ(Plan{}.fault->name, "none");

  for (const char* bad : {"fault=nonsense", "at=-1", "at=x", "keybits=768", "keybits=8192",
                          "keyblob=abc", "keyblob=zz", "message=%4", "colour=red", "fault"}) {
    Plan p;
    EXPECT_NE(ParsePlan(bad, p), "") << bad;
    EXPECT_NE(p.fault, nullptr) << bad;
  }
}

}  // namespace
}  // namespace ktn::sim
