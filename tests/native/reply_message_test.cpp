// The reply check and the reply parser: the fields per request type, number
// reading, and replies beyond the fields' limits.
#include "ktnlink/reply_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>

#include "ktnlink/request_message.h"
#include "tests/support/wire_cases.h"

namespace ktn {
namespace {

const std::string kFs(1, kFS);
const std::string kEtx(1, kETX);

using test::Body;

// The body, ETX and its LRC: a reply that passes the check.
std::string Checked(const std::string& body) {
  const std::string checked = body + kEtx;
  return checked + static_cast<char>(ComputeLRC(checked));
}

// Every text field NUL-terminated with zeros after its text, and the
// record's last three bytes zero.
void ExpectWellFormed(const TransactionResponse& response) {
  for (const char* field : {response.message, response.replyText1, response.replyText2}) {
    const void* nul = std::memchr(field, '\0', 128);
    ASSERT_NE(nul, nullptr);
    for (const char* p = static_cast<const char*>(nul); p != field + 128; ++p) {
      EXPECT_EQ(*p, '\0') << "byte " << (p - field) << " after the text";
    }
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&response);
  for (std::size_t i = 397; i < sizeof response; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

struct Parsed {
  bool approved = false;
  TransactionResponse response{};
};

Parsed Parse(std::string_view reply, uint16_t type) {
  Parsed p;
  std::memset(&p.response, 0, sizeof p.response);
  p.approved = ParseReply(reply, type, p.response);
  ExpectWellFormed(p.response);
  return p;
}

struct Expected {
  bool approved;
  int32_t resultCode;
  int32_t balance;
  int32_t replyNumber;
  uint8_t replyFlag;
  std::string message;
  std::string replyText1;
  std::string replyText2;
};

void ExpectResponse(const Parsed& p, const Expected& e) {
  EXPECT_EQ(p.approved, e.approved);
  EXPECT_EQ(p.response.resultCode, e.resultCode);
  EXPECT_EQ(p.response.balance, e.balance);
  EXPECT_EQ(p.response.replyNumber, e.replyNumber);
  EXPECT_EQ(p.response.replyFlag, e.replyFlag);
  EXPECT_EQ(p.response.message, e.message);
  EXPECT_EQ(p.response.replyText1, e.replyText1);
  EXPECT_EQ(p.response.replyText2, e.replyText2);
}

// Bytes after the LRC, shaped like a second reply, that must change
// nothing: the parser reads no further than the first ETX.
const std::string kTrailing = kFs + "99" + kFs +
                              "\x02"
                              "F" +
                              kFs + "-1" + kEtx + "\x07";

struct Case {
  const char* name;
  uint16_t type;
  std::string reply;
  Expected expected;
  bool trailingIgnored = true;  // false where the reply has no ETX
};

const std::string kLong300(300, 'm');
const std::string k127(127, 'm');
const std::string kLongText1(200, 'a');

const Case kCases[] = {
    {"approval",
     1,
     Checked(Body({"T", "0", "Approved", "1234", "77", "r1", "r2", "T"})),
     {true, 0, 1234, 77, 1, "Approved", "r1", "r2"}},
    {"decline still fills every field",
     2,
     Checked(Body({"F", "51", "Insufficient funds", "-250", "3", "x", "y", "T"})),
     {false, 51, -250, 3, 1, "Insufficient funds", "x", "y"}},
    {"status of another letter approves",
     1,
     Checked(Body({"X", "5", "m", "1", "2", "", "", "F"})),
     {true, 5, 1, 2, 0, "m", "", ""}},
    {"empty status approves",
     1,
     Checked(Body({"", "5", "", "1", "2", "", "", ""})),
     {true, 5, 1, 2, 0, "", "", ""}},
    {"lower-case f approves",
     1,
     Checked(Body({"f", "0", "", "0", "0", "", "", "t"})),
     {true, 0, 0, 0, 0, "", "", ""}},
    {"long status is cut but still declines",
     1,
     Checked(Body({"FALSE-AND-MORE", "7", "", "0", "0", "", "", "TRUE"})),
     {false, 7, 0, 0, 1, "", "", ""}},
    {"noise before the last STX",
     1,
     "noise\x02T\x02" + Checked(Body({"F", "9", "", "0", "0", "", "", "F"})).substr(1),
     {false, 9, 0, 0, 0, "", "", ""}},
    {"STX after the first FS is part of a field",
     1,
     Checked(Body({"T", "0",
                   "\x02"
                   "F",
                   "0", "0", "", "", "F"})),
     {true, 0, 0, 0, 0,
      "\x02"
      "F",
      "", ""}},
    {"no STX: empty status, fields still read",
     1,
     Checked(Body({"F", "8", "m", "1", "2", "", "", "T"})).substr(1),
     {true, 8, 1, 2, 1, "m", "", ""}},

    // The message texts per request type.
    {"type 3: A, empty, empty",
     3,
     Checked(Body({"T", "0", "A", "", "", "10", "11", "", "", "F"})),
     {true, 0, 10, 11, 0, "A", "", ""}},
    {"type 3: A, B, empty",
     3,
     Checked(Body({"T", "0", "A", "B", "", "10", "11", "", "", "F"})),
     {true, 0, 10, 11, 0, "B", "", ""}},
    {"type 3: A, B, C",
     3,
     Checked(Body({"T", "0", "A", "B", "C", "10", "11", "", "", "F"})),
     {true, 0, 10, 11, 0, "C", "", ""}},
    {"type 3: a shorter text replaces a longer one",
     3,
     Checked(Body({"T", "0", "ABCDEFGH", "XY", "", "10", "11", "", "", "F"})),
     {true, 0, 10, 11, 0, "XY", "", ""}},
    {"type 3: all empty",
     3,
     Checked(Body({"T", "0", "", "", "", "10", "11", "", "", "F"})),
     {true, 0, 10, 11, 0, "", "", ""}},
    {"type 4: B, empty",
     4,
     Checked(Body({"T", "0", "B", "", "10", "11", "p", "q", "T"})),
     {true, 0, 10, 11, 1, "B", "p", "q"}},
    {"type 4: empty, C",
     4,
     Checked(Body({"T", "0", "", "C", "10", "11", "p", "q", "T"})),
     {true, 0, 10, 11, 1, "C", "p", "q"}},
    {"type 1 reads a type-3 reply shifted",
     1,
     Checked(Body({"T", "0", "A", "B", "C", "10", "11", "p", "q", "T"})),
     {true, 0, 0, 0, 1, "A", "10", "11"}},
    {"type 3 reads a type-1 reply shifted; the flag is after the last FS",
     3,
     Checked(Body({"T", "0", "M", "10", "11", "p", "q", "T"})),
     {true, 0, 0, 0, 1, "11", "T", ""}},
    {"request type outside 1 to 4 reads as type 1",
     9,
     Checked(Body({"T", "0", "M", "10", "11", "p", "q", "T"})),
     {true, 0, 10, 11, 1, "M", "p", "q"}},

    // Fields beyond their limits.
    {"message cut to 127",
     1,
     Checked(Body({"T", "0", kLong300, "0", "0", "", "", "T"})),
     {true, 0, 0, 0, 1, k127, "", ""}},
    {"type 3: its own text cut to 127, the two after it empty",
     3,
     Checked(Body({"T", "0", kLong300, "", "", "0", "0", "", "", "T"})),
     {true, 0, 0, 0, 1, k127, "", ""}},
    {"reply texts cut to 127",
     1,
     Checked(Body({"T", "0", "", "0", "0", kLongText1, kLongText1 + "b", "T"})),
     {true, 0, 0, 0, 1, "", std::string(127, 'a'), std::string(127, 'a')}},
    {"numbers read from their first 15 bytes",
     1,
     Checked(Body({"T", "0000000000000001234", "", std::string(14, ' ') + "-42", "000000000000012",
                   "", "", "T"})),
     {true, 0, 0, 12, 1, "", "", ""}},
    {"closing flag cut to 15 still reads its first byte",
     1,
     Checked(Body({"T", "0", "", "0", "0", "", "", "T" + std::string(100, 'x')})),
     {true, 0, 0, 0, 1, "", "", ""}},

    // Missing separators.
    {"reply ends after the balance",
     1,
     Checked(Body({"T", "3", "m", "55"})),
     {true, 3, 55, 0, 0, "m", "", ""}},
    {"reply ends after the code", 1, Checked(Body({"F", "3"})), {false, 3, 0, 0, 0, "", "", ""}},
    {"no FS at all: status only", 1, Checked(Body({"F"})), {false, 0, 0, 0, 0, "", "", ""}},
    {"ETX inside a text ends the reply",
     1,
     Checked(Body({"T", "0", "mes\x03sage", "5", "6", "", "", "T"})),
     {true, 0, 0, 0, 0, "mes", "", ""}},
    {"no ETX: the last byte is the LRC, not part of the flag",
     1,
     Body({"T", "0", "m", "5", "6", "x", "y", "T"}) + "\xff",
     {true, 0, 5, 6, 1, "m", "x", "y"},
     false},
    {"no ETX: the LRC is not part of a text",
     1,
     Body({"T", "0", "msg"}) + "\xff",
     {true, 0, 0, 0, 0, "msg", "", ""},
     false},
    {"fields after the closing flag",
     1,
     Checked(Body({"T", "0", "m", "5", "6", "x", "y", "T", "extra"})),
     {true, 0, 5, 6, 0, "m", "x", "y"}},
    {"empty reply", 1, "", {true, 0, 0, 0, 0, "", "", ""}, false},
};

// The reply table that the simulator's builder writes too.
TEST(ParseReply, EveryWireCase) {
  for (const test::ReplyWireCase& c : test::ReplyWireCases()) {
    SCOPED_TRACE(c.what);
    const std::string reply = c.text + static_cast<char>(ComputeLRC(c.text));
    EXPECT_TRUE(ReplyPassesCheck(reply));
    const Parsed p = Parse(reply, c.requestType);
    ExpectResponse(p, {c.parsed.approved, c.parsed.code, c.parsed.balance, c.parsed.number,
                       c.parsed.flag, c.parsed.message, c.parsed.text1, c.parsed.text2});
  }
}

TEST(ParseReply, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectResponse(Parse(c.reply, c.type), c.expected);
    if (c.trailingIgnored) {
      SCOPED_TRACE("with trailing data");
      ExpectResponse(Parse(c.reply + kTrailing, c.type), c.expected);
    }
  }
}

TEST(ParseReply, NumberForms) {
  struct NumberCase {
    const char* field;
    int32_t value;
  };
  const NumberCase cases[] = {
      {"42", 42},
      {"   42", 42},
      {"\t\r\n\v\f 42", 42},
      {"-17", -17},
      {"+5", 5},
      {" -0", 0},
      {"12abc", 12},
      {"1 2", 1},
      {"0x1A", 0},
      {"007", 7},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"- 5", 0},
      {"--5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"999999999999999", INT32_MAX},
      {"-99999999999999", INT32_MIN},
      {"9999999999999999999999", INT32_MAX},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.field << "\"");
    // The same field as code, balance and second number.
    const Parsed p = Parse(Checked(Body({"T", c.field, "", c.field, c.field, "", "", "F"})), 1);
    EXPECT_EQ(p.response.resultCode, c.value);
    EXPECT_EQ(p.response.balance, c.value);
    EXPECT_EQ(p.response.replyNumber, c.value);
  }
}

// Garbage of the largest size a reply buffer holds: whatever the bytes,
// the parser stays inside the text and leaves a well-formed record.
TEST(ParseReply, FullBufferOfGarbage) {
  std::mt19937 random(20240115);
  std::uniform_int_distribution<int> byte(0, 255);
  const int kFraming[] = {kSTX, kETX, kFS};
  for (int round = 0; round < 50; ++round) {
    std::string garbage(4095, '\0');
    for (char& c : garbage) {
      const int b = byte(random);
      // Many control characters, so that fields get short and long.
      c = static_cast<char>(b < 64 ? kFraming[b % 3] : b);
    }
    for (uint16_t type = 1; type <= 4; ++type) Parse(garbage, type);
  }
  for (char fill : {kSTX, kETX, kFS, 'F', 'T', '9', '\0'}) {
    const std::string same(4095, fill);
    for (uint16_t type = 1; type <= 4; ++type) Parse(same, type);
  }
  const Parsed allFs = Parse(std::string(4095, kFS), 3);
  EXPECT_TRUE(allFs.approved);
  EXPECT_EQ(allFs.response.message[0], '\0');
}

TEST(ReplyPassesCheck, Cases) {
  const std::string good = Checked(Body({"T", "0", "Approved", "1234", "77", "", "", "T"}));
  EXPECT_TRUE(ReplyPassesCheck(good));

  std::string flipped = good;
  flipped[5] ^= 0x01;
  EXPECT_FALSE(ReplyPassesCheck(flipped));

  // Bytes after the LRC: the last byte is taken as the LRC.
  EXPECT_FALSE(ReplyPassesCheck(good + "Z"));
  // Bytes after the ETX other than the LRC are outside the check value.
  std::string afterEtx = good;
  afterEtx.insert(afterEtx.size() - 1, "junk");
  EXPECT_TRUE(ReplyPassesCheck(afterEtx));

  EXPECT_FALSE(ReplyPassesCheck(""));
  // Without ETX the check value is 0xFF.
  EXPECT_TRUE(ReplyPassesCheck("\xff"));
  EXPECT_TRUE(ReplyPassesCheck(Body({"T", "0"}) + "\xff"));
  EXPECT_FALSE(ReplyPassesCheck(Body({"T", "0"}) + "\x03"));
}

// A reply whose LRC is 0x00 loses it when the cipher drops zero bytes: its
// text then ends with ETX and the check value of the text before it is
// 0xFF, so it always fails.
TEST(ReplyPassesCheck, LrcZeroAlwaysFails) {
  // A two-letter message picked so that the bytes cancel out.
  std::string body;
  for (char first = 'A'; first <= 'Z'; ++first) {
    const std::string without = Body({"T", "0", std::string(1, first), "0", "0", "", "", "T"});
    const char second = static_cast<char>(ComputeLRC(without + kEtx));
    if (static_cast<unsigned char>(second) < 0x20) continue;
    body = Body({"T", "0", std::string(1, first) + second, "0", "0", "", "", "T"});
    break;
  }
  ASSERT_EQ(ComputeLRC(body + kEtx), 0);
  const std::string received = body + kEtx;  // the 0x00 dropped
  EXPECT_FALSE(ReplyPassesCheck(received));
  // With its zero byte the same reply would pass.
  EXPECT_TRUE(ReplyPassesCheck(received + std::string(1, '\0')));
}

}  // namespace
}  // namespace ktn
