// The reply check, the reply's layout and the reply parser: the fields per
// request type, number reading, replies beyond the fields' limits, and the
// shuffled or cut replies that pass the LRC by chance.
#include "ktnlink/reply_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <utility>
#include <string>

#include "ktnlink/reply_reader.h"
#include "ktnlink/request_message.h"
#include "ktnlink/text_cipher.h"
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
    {"long status still declines",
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
    {"long closing flag still reads its first byte",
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

// The status and the closing flag are judged by their first byte and a
// text keeps at most 127 bytes, whatever its length: a cut at any other
// length would change nothing that the response shows.
TEST(ParseReply, LongFieldsShowOnlyWhatTheResponseHolds) {
  for (const std::size_t length : {1u, 2u, 3u, 4u, 15u, 16u, 127u, 128u, 255u, 256u, 1000u}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'm');
    const std::string kept(std::min<std::size_t>(length, 127), 'm');
    const Parsed p =
        Parse(Checked(Body({"F" + text, "0", text, "0", "0", text, text, "T" + text})), 1);
    ExpectResponse(p, {false, 0, 0, 0, 1, kept, kept, kept});
  }
}

struct LayoutCase {
  const char* name;
  uint16_t type;
  std::string reply;
  bool hasLayout;
};

// The body of a reply with n FS after its status (fields "1", "2", ...).
std::string WithFs(int n, const std::string& status = "T") {
  std::string body = std::string(1, kSTX) + status;
  for (int i = 1; i <= n; ++i) body += kFs + std::to_string(i);
  return body;
}

TEST(ReplyHasLayout, Cases) {
  const LayoutCase cases[] = {
      {"type 1, 7 FS", 1, Checked(WithFs(7)), true},
      {"type 2, 7 FS", 2, Checked(WithFs(7)), true},
      {"type 4, 8 FS", 4, Checked(WithFs(8)), true},
      {"type 3, 9 FS", 3, Checked(WithFs(9)), true},
      {"type 1, one FS short", 1, Checked(WithFs(6)), false},
      {"type 2, one FS short", 2, Checked(WithFs(6)), false},
      {"type 4, one FS short", 4, Checked(WithFs(7)), false},
      {"type 3, one FS short", 3, Checked(WithFs(8)), false},
      {"a decline one FS short", 1, Checked(WithFs(6, "F")), false},
      {"type 1 reading a type-3 layout", 1, Checked(WithFs(9)), true},
      {"type 3 reading a type-1 layout", 3, Checked(WithFs(7)), false},
      {"a request type outside 1 to 4 counts as type 1", 9, Checked(WithFs(7)), true},
      {"more FS than the layout", 1, Checked(WithFs(12)), true},
      {"noise before the STX", 1, "noise" + Checked(WithFs(7)), true},
      {"no STX", 1, Checked(WithFs(7)).substr(1), false},
      {"STX after the first FS", 1, Checked("T" + kFs + "\x02" + WithFs(6).substr(2)), false},
      {"STX only after the first FS", 1, Checked(kFs + WithFs(7)), false},
      {"FS after the ETX do not count", 1, Checked(WithFs(6)) + kFs + kFs, false},
      {"ETX inside a text ends the layout", 1, Checked(WithFs(3) + kEtx + WithFs(4)), false},
      {"no ETX: the FS before the LRC count", 1, WithFs(7) + "\xff", true},
      {"no ETX: an FS as the LRC does not", 1, WithFs(6) + kFs, false},
      {"empty", 1, "", false},
      {"STX alone", 1, Checked(std::string(1, kSTX)), false},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyHasLayout(c.reply, c.type), c.hasLayout);
  }
  // Every reply of the wire table has its layout.
  for (const test::ReplyWireCase& c : test::ReplyWireCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ReplyHasLayout(c.text + static_cast<char>(ComputeLRC(c.text)), c.requestType));
  }
}

constexpr std::string_view kSessionKey = "{0F3A2C1B-5D4E-4F60-8A9B-C1D2E3F40516}";

// What the client reads from cipher text: the reply reader's text.
std::string Received(std::string_view hex, std::string_view keyText = kSessionKey) {
  ReplyReader reader(keyText);
  reader.Feed(hex);
  return std::string(reader.Text());
}

std::string EncryptReply(const std::string& text) {
  std::array<char, kTextCipherBufferSize> hex{};
  TextCipher(text, kSessionKey, 1, hex);
  return hex.data();
}

// A decline ("F", 51) with its first two cipher blocks swapped, which
// decrypts to its second block, then its first: with the text picked so
// that the LRC still matches, only the layout refuses it.
TEST(ReplyHasLayout, ShuffledDeclinePassingTheLrc) {
  int found = 0;
  for (int n = 0; n < 95 * 95 && found < 3; ++n) {
    const std::string text1 = {static_cast<char>(' ' + n / 95), static_cast<char>(' ' + n % 95)};
    const std::string reply =
        Checked(Body({"F", "51", "Insufficient funds.", "-150", "3", text1, "****3210", "F"}));
    ASSERT_TRUE(ReplyHasLayout(reply, 1));
    ASSERT_GT(reply.size(), 32u);
    ASSERT_LE(reply.size(), 64u);
    std::string hex = EncryptReply(reply);
    std::swap_ranges(hex.begin(), hex.begin() + kHexBlockLength, hex.begin() + kHexBlockLength);
    const std::string shuffled = Received(hex);
    if (!ReplyPassesCheck(shuffled)) continue;
    ++found;
    SCOPED_TRACE(n);
    EXPECT_EQ(shuffled, reply.substr(32) + reply.substr(0, 32));
    for (uint16_t type = 1; type <= 4; ++type) EXPECT_FALSE(ReplyHasLayout(shuffled, type));
  }
  EXPECT_EQ(found, 3) << "no shuffled decline passed the LRC";
}

// A reply cut after its first 32 hex characters: 16 bytes, completed with
// zeros and decrypted, are random bytes. Under some session keys they pass
// the LRC; they never have the layout.
TEST(ReplyHasLayout, ReplyCutAfter32HexCharactersPassingTheLrc) {
  const std::string reply = Checked(Body({"T", "0", "Approved", "0", "1", "", "", "T"}));
  int found = 0;
  for (int n = 0; n < 20000 && found < 3; ++n) {
    std::string key(kSessionKey);
    key.replace(1, 8, std::to_string(10000000 + n));
    std::array<char, kTextCipherBufferSize> hex{};
    TextCipher(reply, key, 1, hex);
    const std::string cut = Received(std::string_view(hex.data(), 32), key);
    if (!ReplyPassesCheck(cut)) continue;
    ++found;
    SCOPED_TRACE(n);
    for (uint16_t type = 1; type <= 4; ++type) EXPECT_FALSE(ReplyHasLayout(cut, type));
  }
  EXPECT_EQ(found, 3) << "no cut reply passed the LRC";
}

}  // namespace
}  // namespace ktn
