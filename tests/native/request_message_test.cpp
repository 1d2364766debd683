// The request message: field order per type, number and flag forms, the
// format errors, the 254-byte limit and the LRC.
#include "ktnlink/request_message.h"

#include "common/hex.h"
#include "ktnlink/failure.h"
#include "tools/sample_request.h"
#include "tests/support/wire_cases.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ktn {
namespace {

// Each byte's digits and a blank, so that a failure shows where texts part.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    out += hex::Encode({&byte, 1});
    out += ' ';
  }
  return out;
}

// A pointer that must never be read: ASan and the MMU both catch it.
const char* const kUnreadable = reinterpret_cast<const char*>(uintptr_t{0x10});

// The card text's balance query, its unused auxText1 unreadable.
TransactionRequest ExampleRequest() {
  TransactionRequest r = sample::CardTextBalanceQuery();
  r.auxText1 = kUnreadable;
  return r;
}

struct Encoded {
  bool ok = false;
  std::array<char, kMessageBufferSize> buffer{};
  TransactionResponse response{};

  // STX through LRC, up to the NUL.
  std::string text() const { return std::string(buffer.data()); }

  // The fields between the type digit's FS and ETX, type digit first.
  std::vector<std::string> fields() const {
    const std::string t = text();
    std::vector<std::string> out(1);
    for (std::size_t i = 1; i < t.size() && t[i] != kETX; ++i) {
      if (t[i] == kFS) {
        out.emplace_back();
      } else {
        out.back() += t[i];
      }
    }
    return out;
  }
};

Encoded Encode(const TransactionRequest& request) {
  Encoded e;
  const Failure* failure = EncodeRequest(request, e.buffer);
  if (failure != nullptr) SetFailure(e.response, *failure);
  e.ok = failure == nullptr;
  return e;
}

// Every byte of the response but resultCode and message is still zero.
void ExpectOnlyFailureWritten(const TransactionResponse& response, int32_t code, const char* text) {
  EXPECT_EQ(response.resultCode, code);
  EXPECT_STREQ(response.message, text);
  TransactionResponse expected{};
  std::memset(&expected, 0, sizeof expected);
  expected.resultCode = code;
  std::strcpy(expected.message, text);
  EXPECT_EQ(std::memcmp(&response, &expected, sizeof expected), 0);
}

bool AllZero(const std::array<char, kMessageBufferSize>& buffer) {
  for (char c : buffer) {
    if (c != '\0') return false;
  }
  return true;
}

TEST(ComputeLRC, Examples) {
  EXPECT_EQ(ComputeLRC("\x02"
                       "A\x03"),
            0x42);
  EXPECT_EQ(ComputeLRC("\x02"
                       "ABC"),
            0xFF);
  EXPECT_EQ(ComputeLRC(""), 0xFF);
  // The first byte never counts, even when it is ETX.
  EXPECT_EQ(ComputeLRC("\x03"), 0xFF);
  EXPECT_EQ(ComputeLRC("\x03"
                       "A"),
            0xFF);
  EXPECT_EQ(ComputeLRC("X\x03"), 0x03);
  // Nothing after the first ETX counts.
  EXPECT_EQ(ComputeLRC("\x02"
                       "A\x03"
                       "B\x03"),
            0x42);
  // A text whose bytes cancel out gives 0x00.
  EXPECT_EQ(ComputeLRC("\x02"
                       "\x03"),
            0x03);
  EXPECT_EQ(ComputeLRC(std::string_view("\x02"
                                        "\x03\x03",
                                        3)),
            0x03);
  EXPECT_EQ(ComputeLRC("\x02"
                       "@C\x03"),
            0x00);
}

// The request table that the simulator's decoder reads back too.
TEST(EncodeRequest, EveryWireCase) {
  for (const test::RequestWireCase& c : test::RequestWireCases()) {
    SCOPED_TRACE(c.what);
    const Encoded e = Encode(c.record);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(Hex(e.text()), Hex(c.message + static_cast<char>(ComputeLRC(c.message))));
  }
}

TEST(EncodeRequest, CardTextBalanceQueryByteForByte) {
  const Encoded e = Encode(ExampleRequest());
  ASSERT_TRUE(e.ok);
  const std::string expected =
      "\x02"
      "2\x1c"
      "1234=5678\x1c"
      "12\x1c"
      "\x1c"
      "20240115\x1c"
      "13:05:09\x1c"
      "F\x1c"
      "0\x1c"
      "0\x1c"
      "00001\x1c"
      "6\x1c"
      "0\x1c"
      "1\x1c"
      "F\x03";
  ASSERT_EQ(expected.size(), 55u);
  EXPECT_EQ(Hex(e.text()), Hex(expected + "\x12"));
  EXPECT_EQ(e.text().size(), 56u);
  EXPECT_EQ(static_cast<uint8_t>(e.buffer[55]), 0x12);
  EXPECT_EQ(e.buffer[56], '\0');
  ExpectOnlyFailureWritten(e.response, 0, "");
}

TEST(EncodeRequest, FieldOrderPerType) {
  TransactionRequest r = ExampleRequest();
  r.cardID = "CARD";
  r.accountType = 2;
  r.customerNumber = 65535;
  r.auxText1 = "AUX1";
  r.auxText2 = "AUX2";

  const std::vector<std::string> common = {"12", "AUX2",  "20240115", "13:05:09", "F", "0",
                                           "0",  "00001", "6",        "0",        "1", "F"};
  struct Case {
    uint16_t type;
    std::vector<std::string> leading;
  };
  const Case cases[] = {
      {1, {"1", "CARD", "2", "65535", "AUX1"}},
      {2, {"2", "CARD"}},
      {3, {"3"}},
      {4, {"4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    r.requestType = c.type;
    const Encoded e = Encode(r);
    ASSERT_TRUE(e.ok);
    std::vector<std::string> expected = c.leading;
    expected.insert(expected.end(), common.begin(), common.end());
    EXPECT_EQ(e.fields(), expected);
    EXPECT_EQ(e.text().back(), static_cast<char>(ComputeLRC(e.text())));
  }
}

TEST(EncodeRequest, UnusedPointersAreNotRead) {
  TransactionRequest r = ExampleRequest();
  r.cardID = kUnreadable;
  r.auxText1 = kUnreadable;
  r.accountType = 0xFFFF;
  r.customerNumber = 0xFFFF;
  for (uint16_t type : {3, 4}) {
    SCOPED_TRACE(type);
    r.requestType = type;
    const Encoded e = Encode(r);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.text().substr(0, 5), std::string("\x02") + char('0' + type) +
                                         "\x1c"
                                         "12");
  }
  // Type 2 reads the card ID but not auxText1.
  r.requestType = KTN_REQUEST_CARD_TEXT;
  r.cardID = "C";
  EXPECT_TRUE(Encode(r).ok);
}

TEST(EncodeRequest, FormatErrors) {
  struct Case {
    uint16_t type;
    uint16_t accountType;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, kInvalidRequestFormat.code, kInvalidRequestFormat.text.data()},
      {5, 0, kInvalidRequestFormat.code, kInvalidRequestFormat.text.data()},
      {0xFFFF, 0, kInvalidRequestFormat.code, kInvalidRequestFormat.text.data()},
      // The type is checked before the account type.
      {0, 4, kInvalidRequestFormat.code, kInvalidRequestFormat.text.data()},
      {1, 4, kInvalidAccountFormat.code, kInvalidAccountFormat.text.data()},
      {1, 0xFFFF, kInvalidAccountFormat.code, kInvalidAccountFormat.text.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " account " << c.accountType);
    TransactionRequest r = ExampleRequest();
    r.requestType = c.type;
    r.accountType = c.accountType;
    r.cardID = kUnreadable;  // a refused request reads no text
    r.auxText2 = kUnreadable;
    const Encoded e = Encode(r);
    EXPECT_FALSE(e.ok);
    ExpectOnlyFailureWritten(e.response, c.code, c.text);
    EXPECT_TRUE(AllZero(e.buffer));
  }
}

TEST(EncodeRequest, AccountTypeDigitAndOtherTypes) {
  TransactionRequest r = ExampleRequest();
  r.requestType = KTN_REQUEST_CARD_NUMBER;
  r.auxText1 = "";
  r.accountType = 3;
  Encoded e = Encode(r);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.fields()[2], "3");
  // Only type 1 sends, and so checks, the account type.
  r.accountType = 4;
  for (uint16_t type : {2, 3, 4}) {
    r.requestType = type;
    EXPECT_TRUE(Encode(r).ok) << type;
  }
}

TEST(EncodeRequest, NumberAndFlagForms) {
  // Field positions in a type-3 message.
  constexpr std::size_t kCode = 1, kAuxFlag = 5, kAmount = 6, kAuxValue = 7, kTerminal = 8,
                        kBill = 9, kAuxNumber = 10, kSequence = 11, kClosing = 12;
  struct Case {
    const char* name;
    void (*set)(TransactionRequest&);
    std::size_t field;
    const char* expected;
  };
  const Case cases[] = {
      {"terminal 0", [](TransactionRequest& r) { r.terminalID = 0; }, kTerminal, "00000"},
      {"terminal 99999", [](TransactionRequest& r) { r.terminalID = 99999; }, kTerminal, "99999"},
      {"terminal 100000", [](TransactionRequest& r) { r.terminalID = 100000; }, kTerminal,
       "100000"},
      {"terminal 123456", [](TransactionRequest& r) { r.terminalID = 123456; }, kTerminal,
       "123456"},
      {"terminal -1", [](TransactionRequest& r) { r.terminalID = -1; }, kTerminal, "000-1"},
      {"terminal -12", [](TransactionRequest& r) { r.terminalID = -12; }, kTerminal, "00-12"},
      {"terminal -1234", [](TransactionRequest& r) { r.terminalID = -1234; }, kTerminal, "-1234"},
      {"terminal min", [](TransactionRequest& r) { r.terminalID = INT32_MIN; }, kTerminal,
       "-2147483648"},
      {"auxValue -5", [](TransactionRequest& r) { r.auxValue = -5; }, kAuxValue, "-5"},
      {"auxValue -5 flag", [](TransactionRequest& r) { r.auxValue = -5; }, kClosing, "T"},
      {"auxValue 1 flag", [](TransactionRequest& r) { r.auxValue = 1; }, kClosing, "T"},
      {"auxValue 0 flag", [](TransactionRequest& r) { r.auxValue = 0; }, kClosing, "F"},
      {"auxFlag 255", [](TransactionRequest& r) { r.auxFlag = 255; }, kAuxFlag, "T"},
      {"auxFlag 1", [](TransactionRequest& r) { r.auxFlag = 1; }, kAuxFlag, "T"},
      {"auxFlag 0", [](TransactionRequest& r) { r.auxFlag = 0; }, kAuxFlag, "F"},
      {"auxFlag 1 no closing", [](TransactionRequest& r) { r.auxFlag = 1; }, kClosing, "F"},
      {"amount min", [](TransactionRequest& r) { r.amount = INT32_MIN; }, kAmount, "-2147483648"},
      {"amount max", [](TransactionRequest& r) { r.amount = INT32_MAX; }, kAmount, "2147483647"},
      {"code -4", [](TransactionRequest& r) { r.transactionCode = -4; }, kCode, "-4"},
      {"bill 65535", [](TransactionRequest& r) { r.billType = 65535; }, kBill, "65535"},
      {"auxNumber 65535", [](TransactionRequest& r) { r.auxNumber = 65535; }, kAuxNumber, "65535"},
      {"sequence 99", [](TransactionRequest& r) { r.sequenceNumber = 99; }, kSequence, "99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionRequest r = ExampleRequest();
    r.requestType = KTN_REQUEST_NO_CARD_3;
    c.set(r);
    const Encoded e = Encode(r);
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(e.fields().size(), 13u);
    EXPECT_EQ(e.fields()[c.field], c.expected);
  }
}

// Every byte but the framing ones is copied unchanged: control bytes, DEL,
// high bytes, and the "=" and "^" of track data.
TEST(EncodeRequest, TextsAreCopiedUnchanged) {
  TransactionRequest r = ExampleRequest();
  r.requestType = KTN_REQUEST_CARD_NUMBER;
  r.accountType = 0;
  r.cardID = "\x01\x7f\xff;6036=25^A B?";
  r.auxText1 = "";
  const Encoded e = Encode(r);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(Hex(e.text().substr(0, 21)), Hex("\x02"
                                             "1\x1c\x01\x7f\xff;6036=25^A B?\x1c"
                                             "0"));
  // An empty text is an empty field: two FS in a row.
  EXPECT_NE(e.text().find("\x1c\x1c"), std::string::npos);
}

// STX, ETX or FS in any text that the request type uses would let card data
// forge fields (a balance query turned into a credit) or cut the span that
// the LRC covers: the request is refused whole, with the buffer cleared. A
// text that the type does not use is not read, so it cannot refuse it.
TEST(EncodeRequest, FramingCharactersInAUsedTextAreRefused) {
  using Text = const char* TransactionRequest::*;
  struct FieldCase {
    const char* name;
    Text field;
    unsigned usedByTypes;  // bit n: request type n
  };
  const FieldCase fields[] = {
      {"cardID", &TransactionRequest::cardID, 0b00110},
      {"auxText1", &TransactionRequest::auxText1, 0b00010},
      {"auxText2", &TransactionRequest::auxText2, 0b11110},
      {"date", &TransactionRequest::date, 0b11110},
      {"time", &TransactionRequest::time, 0b11110},
  };
  const std::string forged[] = {
      std::string("6036001234567890\x1c"
                  "0\x1c"
                  "1\x1c\x1c"
                  "13\x1c\x1c\x1c\x1c"
                  "F\x1c"
                  "99999\x1c"
                  "0\x1c"
                  "00001\x1c"
                  "6\x1c"
                  "0\x1c"
                  "1\x1c"
                  "F\x03"),
      "\x02",
      "A\x03",
      "\x1c",
      "\x03",
  };
  for (const FieldCase& f : fields) {
    for (uint16_t type = 1; type <= 4; ++type) {
      for (const std::string& text : forged) {
        SCOPED_TRACE(std::string(f.name) + " type " + std::to_string(type) + " " + Hex(text));
        TransactionRequest r = ExampleRequest();
        r.requestType = type;
        r.accountType = 0;
        r.auxText1 = "";
        r.*f.field = text.c_str();
        const Encoded e = Encode(r);
        if ((f.usedByTypes >> type & 1) != 0) {
          EXPECT_FALSE(e.ok);
          ExpectOnlyFailureWritten(e.response, kInvalidRequestFormat.code,
                                   kInvalidRequestFormat.text.data());
          EXPECT_TRUE(AllZero(e.buffer));
        } else {
          EXPECT_TRUE(e.ok);
        }
      }
    }
  }
}

// The example's message is 55 bytes through ETX with a 9-byte card ID, so a
// card ID of 208 bytes brings it to exactly 254.
TEST(EncodeRequest, LengthLimitIs254BytesThroughEtx) {
  TransactionRequest r = ExampleRequest();
  const std::string longest(254 - 55 + 9, 'x');
  r.cardID = longest.c_str();
  const Encoded fits = Encode(r);
  ASSERT_TRUE(fits.ok);
  EXPECT_EQ(fits.text().size(), 255u);
  EXPECT_EQ(fits.buffer[253], kETX);
  EXPECT_EQ(static_cast<uint8_t>(fits.buffer[254]), ComputeLRC(fits.text()));
  EXPECT_EQ(fits.buffer[255], '\0');

  const std::string tooLong = longest + "x";
  r.cardID = tooLong.c_str();
  const Encoded refused = Encode(r);
  EXPECT_FALSE(refused.ok);
  ExpectOnlyFailureWritten(refused.response, kInvalidRequestFormat.code,
                           kInvalidRequestFormat.text.data());
  EXPECT_TRUE(AllZero(refused.buffer));
}

TEST(EncodeRequest, OverlongTextsAnywhereAreRefused) {
  const std::string big(300, 'y');
  struct Case {
    const char* name;
    void (*set)(TransactionRequest&, const char*);
  };
  const Case cases[] = {
      {"auxText1", [](TransactionRequest& r, const char* t) { r.auxText1 = t; }},
      {"auxText2", [](TransactionRequest& r, const char* t) { r.auxText2 = t; }},
      {"date", [](TransactionRequest& r, const char* t) { r.date = t; }},
      {"time", [](TransactionRequest& r, const char* t) { r.time = t; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionRequest r = ExampleRequest();
    r.requestType = KTN_REQUEST_CARD_NUMBER;
    r.auxText1 = "";
    c.set(r, big.c_str());
    const Encoded e = Encode(r);
    EXPECT_FALSE(e.ok);
    ExpectOnlyFailureWritten(e.response, kInvalidRequestFormat.code,
                             kInvalidRequestFormat.text.data());
    EXPECT_TRUE(AllZero(e.buffer));
  }
  // Texts that fit on their own but not together.
  const std::string half(120, 'z');
  TransactionRequest r = ExampleRequest();
  r.cardID = half.c_str();
  r.auxText2 = half.c_str();
  EXPECT_FALSE(Encode(r).ok);
}

// A text is read no further than the room left in the message: a card ID
// without NUL inside its array is refused without reading past it (ASan
// would report the read).
TEST(EncodeRequest, OverlongTextIsReadOnlyAsFarAsTheRoomLeft) {
  std::vector<char> unterminated(kMessageBufferSize, 'u');
  TransactionRequest r = ExampleRequest();
  r.cardID = unterminated.data();
  EXPECT_FALSE(Encode(r).ok);
}

}  // namespace
}  // namespace ktn
