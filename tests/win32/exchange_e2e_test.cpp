// ktnlink.dll end to end against the transaction server simulator, run as a
// child process on a free loopback port. Each case tells the simulator what
// its next connection does (a fault, replaced reply fields, an echo of the
// request as it decoded it) through a control command, runs one transaction
// through the library's export, and reads the simulator's line for that
// connection.
#include "ktnlink_exports.h"
#include "loopback_relay.h"
#include "no_default_container.h"

#include "common/hex.h"
#include "ktnlink/failure.h"
#include "ktnlink/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ktnlink/reply_message.h"
#include "ktnlink/request_message.h"
#include "simulator_suite.h"
#include "tools/sample_request.h"
#include "tools/transaction_server/server_codec.h"
#include "tools/transaction_server/simulator_process.h"

namespace ktn {
namespace {

using sample::CardRequest;
using sim::LineValue;
using sim::SimulatorProcess;
using test::Ktnlink;
using test::KtnlinkExports;
using test::KtnlinkTestLimits;
using test::Pace;
using test::PacedRelay;
using test::Reflect;
using test::UnacceptedListener;

// The library that the cases call: the shipped one, or the test build
// within a ShortLimits scope.
const KtnlinkExports* g_library = nullptr;

constexpr int kLineTimeoutMs = 60000;

struct Result {
  uint8_t approved = 0;
  TransactionResponse response{};
  std::string line;  // the simulator's line for the connection, if any
  std::string lrc;   // the simulator's word for the request's LRC (RequestLrc)
};

// The simulator's word for the LRC of the request as the library encodes
// it: "good", or "zero" when the request's texts happen to give the check
// value 0x00, which cannot travel (the text then ends at its ETX). Any
// letter of a fixture can change it, so it is computed, never assumed.
std::string RequestLrc(const TransactionRequest& record) {
  std::array<char, kMessageBufferSize> message{};
  if (EncodeRequest(record, message) != nullptr) return "(not encoded)";
  const sim::LrcState state =
      ComputeLRC(message.data()) == 0 ? sim::LrcState::kZero : sim::LrcState::kGood;
  return std::string(sim::LrcStateName(state));
}

class ExchangeEndToEnd : public test::SimulatorSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Ktnlink().complete()) << "ktnlink.dll not loaded from the binaries' folder";
    ASSERT_TRUE(KtnlinkTestLimits().complete())
        << "no test build in the binaries' testlimits folder";
    ASSERT_EQ(Ktnlink().tranInit(), 1);
    ASSERT_EQ(KtnlinkTestLimits().tranInit(), 1);
    g_library = &Ktnlink();
    SimulatorSuite::SetUpTestSuite();
  }

  // One transaction; plan is what the simulator's next connection does.
  static Result Transact(SimulatorProcess& server, const TransactionRequest& request,
                         const std::string& plan = "", bool reachesServer = true,
                         uint16_t port = 0) {
    Result r;
    if (!plan.empty()) {
      EXPECT_EQ(server.Control("next " + plan), "OK") << plan;
    }
    r.lrc = RequestLrc(request);
    std::memset(&r.response, 0x5A, sizeof r.response);  // cleared by the call
    r.approved = g_library->makeTransaction("127.0.0.1", port != 0 ? port : server.port(), &request,
                                            &r.response);
    if (reachesServer) {
      r.line = server.NextLine("txn ", kLineTimeoutMs).value_or("(no line from the simulator)");
    }
    return r;
  }

  static Result Transact(const TransactionRequest& request, const std::string& plan = "",
                         bool reachesServer = true, uint16_t port = 0) {
    return Transact(*simulator_, request, plan, reachesServer, port);
  }
};

// Every result code of the library that the exchange gives, and the
// server's approvals and declines, with every field of the response. A row
// states what differs from an approved balance query of the demo card; a
// failure of the library leaves every field but the code and its text
// cleared. Cases run in order against one simulator with its built-in
// accounts; only the last ones post. (The format errors are the codec's and
// the export's tests.)
TEST_F(ExchangeEndToEnd, EveryResultCodeWithItsMessageAndFields) {
  constexpr const char* kDemo = "6036001234567890";
  struct Case {
    const char* what = "";
    TransactionRequest request = CardRequest(kDemo);
    std::string plan = "";
    int32_t code = 0;
    std::string message = "Balance inquiry approved.";
    uint8_t approved = 1;  // for the server's codes; never for the library's
    int32_t balance = 12345;
    std::string text1 = "Tessaron card system";
    std::string text2 = "****7890";
    uint8_t flag = 0;
    const char* serverSays = "";  // a word of the simulator's line
    bool closedPort = false;
  };
  const std::string longMessage(300, 'M');
  const std::string longText(200, 'x');

  const Case cases[] = {
      {.what = "nothing listens on the port",
       .code = KTN_CONNECTION_ERROR,
       .message = "TCP/IP Socket Connection Error. 10061",
       .closedPort = true},
      {.what = "server closes after the key request",
       .plan = "fault=close-after-key-request",
       .code = KTN_KEY_RECEIVING_FAILED,
       .message = "RSA Key receiving failed.",
       .serverSays = "keyreq=exact"},
      {.what = "server sends 8 bytes of a key and closes",
       .plan = "fault=truncated-key at=8",
       .code = KTN_KEY_ENCRYPTING_FAILED,
       .message = "RSA Key Encrypting failed."},
      {.what = "server sends 100 bytes of its key and closes",
       .plan = "fault=truncated-key at=100",
       .code = KTN_KEY_ENCRYPTING_FAILED,
       .message = "RSA Key Encrypting failed."},
      {.what = "server sends garbage for a key",
       .plan = "fault=garbage-key",
       .code = KTN_KEY_ENCRYPTING_FAILED,
       .message = "RSA Key Encrypting failed.",
       .serverSays = "envelope=none"},
      {.what = "server resets the connection once the key is out",
       .plan = "fault=reset-after-key",
       .code = KTN_SENDING_FAILED,
       .message = "TCP/IP Socket Error - Sending TO Clearing Terminal.10054"},
      {.what = "server resets the connection instead of replying",
       .plan = "fault=reset-after-envelope",
       .code = KTN_RECEIVING_FAILED,
       .message = "TCP/IP Socket Error - Receiving from Clearing Terminal.10054"},
      {.what = "server closes after the envelope",
       .plan = "fault=close-after-envelope",
       .code = KTN_LRC_CHECK_FAILED,
       .message = "Received response - LRC Check failed."},
      {.what = "server sends 70 characters of its reply and closes",
       .plan = "fault=stall-reply at=70 hold=0",
       .code = KTN_LRC_CHECK_FAILED,
       .message = "Received response - LRC Check failed.",
       .serverSays = "reply=70"},
      {.what = "reply with a wrong LRC",
       .plan = "fault=bad-lrc",
       .code = KTN_LRC_CHECK_FAILED,
       .message = "Received response - LRC Check failed."},
      {.what = "reply with the LRC 0x00",
       .plan = "fault=zero-lrc",
       .code = KTN_LRC_CHECK_FAILED,
       .message = "Received response - LRC Check failed."},
      {.what = "approved balance query"},
      {.what = "approved balance query of a swiped card (type 2)",
       .request = CardRequest("6036005555666677=2512101"),
       .balance = 5000,
       .text2 = "****2101",
       .serverSays = "type=2"},
      {.what = "declined: card not on file",
       .request = CardRequest("6036000000000001"),
       .code = 14,
       .message = "Card not on file.",
       .approved = 0,
       .balance = 0,
       .text1 = "",
       .text2 = "",
       .serverSays = "card=****0001"},
      {.what = "declined: debit beyond an overdrawn balance, fields still filled",
       .request = CardRequest("6036009876543210", KTN_TRANSACTION_DEBIT, 1),
       .code = 51,
       .message = "Insufficient funds.",
       .approved = 0,
       .balance = -150,
       .text1 = "",
       .text2 = "****3210"},
      {.what = "status beginning with another letter approves", .plan = "status=X"},
      {.what = "empty status approves", .plan = "status="},
      {.what = "status FAI declines with the server's own fields",
       .plan = "status=FAI code=-7 message=Try%20later. text1=one text2=two flag=TRUE",
       .code = -7,
       .message = "Try later.",
       .approved = 0,
       .text1 = "one",
       .text2 = "two",
       .flag = 1},
      {.what = "empty reply text and a number without digits",
       .plan = "text1= balance=abc code=%2042x",
       .code = 42,
       .balance = 0,
       .text1 = ""},
      {.what = "over-long fields are cut to 127 bytes",
       .plan = "message=" + longMessage + " text1=" + longText,
       .message = longMessage.substr(0, 127),
       .text1 = longText.substr(0, 127)},
      {.what = "key in two sends, cut inside the modulus", .plan = "fault=split-key at=150"},
      {.what = "key in two sends, cut inside its header", .plan = "fault=split-key at=6"},
      {.what = "reply in two sends, cut inside its second 64-character block",
       .plan = "fault=split-reply at=101"},
      {.what = "reply in two sends, cut at a block's end", .plan = "fault=split-reply at=64"},
      {.what = "connection held open after the reply",
       .plan = "fault=hold-open hold=30000",
       .serverSays = "hold=peer-closed"},
      {.what = "key and reply late", .plan = "keydelay=300 delay=300"},
      {.what = "approved debit",
       .request = CardRequest(kDemo, KTN_TRANSACTION_DEBIT, 345),
       .message = "Debit approved.",
       .balance = 12000,
       .flag = 1,
       .serverSays = "amount=345"},
      {.what = "approved credit",
       .request = CardRequest(kDemo, KTN_TRANSACTION_CREDIT, 55),
       .message = "Credit approved.",
       .balance = 12055,
       .flag = 1},
      {.what = "declined: debit beyond the balance",
       .request = CardRequest(kDemo, KTN_TRANSACTION_DEBIT, 12056),
       .code = 51,
       .message = "Insufficient funds.",
       .approved = 0,
       .balance = 12055,
       .text1 = ""},
  };

  const uint16_t closedPort = sim::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool library = IsLibraryFailure(c.code);
    const Result r = Transact(c.request, c.plan, !c.closedPort, c.closedPort ? closedPort : 0);
    EXPECT_EQ(r.approved, library ? 0 : c.approved);
    EXPECT_EQ(r.response.resultCode, c.code);
    EXPECT_STREQ(r.response.message, c.message.c_str());
    EXPECT_EQ(r.response.balance, library ? 0 : c.balance);
    EXPECT_STREQ(r.response.replyText1, library ? "" : c.text1.c_str());
    EXPECT_STREQ(r.response.replyText2, library ? "" : c.text2.c_str());
    EXPECT_EQ(r.response.replyFlag, library ? 0 : c.flag);
    // The reply's number is the simulator's transaction number; the
    // library's own failures leave it 0.
    EXPECT_EQ(std::to_string(r.response.replyNumber),
              library ? "0" : LineValue(r.line, "number").value_or("?"));
    // Nothing beyond the fields: the padding stays zero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r.response);
    EXPECT_EQ(bytes[397] | bytes[398] | bytes[399], 0);
    if (!c.closedPort) {
      EXPECT_EQ(LineValue(r.line, "keyreq"), "exact") << r.line;
      if (const auto lrc = LineValue(r.line, "lrc")) {
        EXPECT_EQ(*lrc, r.lrc) << r.line;
      }
      if (*c.serverSays) {
        EXPECT_NE(r.line.find(c.serverSays), std::string::npos) << r.line;
      }
    }
  }
}

// The reply's extra texts are read for request types 3 and 4 only; the
// message is the last of the message texts that is not empty.
TEST_F(ExchangeEndToEnd, MessageTextsByRequestType) {
  struct Case {
    uint16_t type;
    std::string plan;
    std::string message;
  };
  const Case cases[] = {
      {3, "type3text=A type3or4text= message=", "A"},
      {3, "type3text=A type3or4text=B message=", "B"},
      {3, "type3text=A type3or4text=B message=C", "C"},
      {3, "type3text= type3or4text= message=", ""},
      {4, "type3or4text=B message=", "B"},
      {4, "type3or4text=B message=C", "C"},
      {3, "", "Status request approved."},
      {4, "message=", "Terminal 00001"},
      {1, "message=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.plan);
    TransactionRequest request = CardRequest("6036001234567890");
    request.requestType = c.type;
    const Result r = Transact(request, c.plan + " text1=after");
    EXPECT_EQ(r.approved, 1);
    EXPECT_EQ(r.response.resultCode, 0);
    EXPECT_STREQ(r.response.message, c.message.c_str());
    EXPECT_STREQ(r.response.replyText1, "after");  // the extra texts did not shift the fields
    EXPECT_EQ(LineValue(r.line, "type"), std::to_string(c.type));
  }
}

// Every field of the request as the simulator decoded it: the echo comes
// back in the reply (card in the clear, to its sender only); the
// simulator's own line shows the card masked.
TEST_F(ExchangeEndToEnd, TheSimulatorDecodesEveryFieldOfEveryType) {
  for (uint16_t type = KTN_REQUEST_CARD_NUMBER; type <= KTN_REQUEST_NO_CARD_4; ++type) {
    SCOPED_TRACE(type);
    TransactionRequest r = CardRequest("6036 1234=5678", KTN_TRANSACTION_CREDIT, 2147483647);
    r.requestType = type;
    r.accountType = 3;
    r.auxText1 = "first";
    r.customerNumber = 65535;
    r.auxText2 = "second";
    r.date = "20991231";
    r.time = "23:59:58";
    r.auxFlag = 255;
    r.auxValue = -5;
    r.terminalID = -12;
    r.billType = 7;
    r.auxNumber = 8;
    r.sequenceNumber = 99;
    const Result result = Transact(r, "echo=1");
    const std::string head[] = {"", "type=1 card=6036 1234=5678 acct=3 cust=65535 aux1=first",
                                "type=2 card=6036 1234=5678", "type=3", "type=4"};
    EXPECT_STREQ(result.response.message, head[type].c_str());
    EXPECT_STREQ(result.response.replyText1,
                 "code=13 aux2=second date=20991231 time=23:59:58 flag=T amount=2147483647");
    EXPECT_STREQ(result.response.replyText2, "auxv=-5 term=00-12 bill=7 auxn=8 seq=99 close=T");
    EXPECT_EQ(LineValue(result.line, "lrc"), result.lrc);
    if (type <= 2) {
      EXPECT_EQ(LineValue(result.line, "card"), "****5678");
    }
    EXPECT_EQ(result.line.find("1234=5678"), std::string::npos) << "card in the clear in the log";
    EXPECT_EQ(LineValue(result.line, "text"), "replaced");
  }
}

TEST_F(ExchangeEndToEnd, TwoTransactionsUseTwoSessionKeysAndConnections) {
  const Result first = Transact(CardRequest("6036001234567890"));
  const Result second = Transact(CardRequest("6036001234567890"));
  for (const Result* r : {&first, &second}) {
    EXPECT_EQ(r->approved, 1);
    EXPECT_EQ(LineValue(r->line, "session"), "fresh") << r->line;
    EXPECT_EQ(LineValue(r->line, "keyform"), "guid") << r->line;
  }
  EXPECT_NE(first.line.substr(0, first.line.find(' ', 4)),
            second.line.substr(0, second.line.find(' ', 4)));
  EXPECT_EQ(first.response.replyNumber + 1, second.response.replyNumber);
}

// Where no key container can be opened (the library's own calls of
// CryptAcquireContextA fail on any container, by a fake), a balance query
// and two postings are approved all the same: each transaction acquires
// one verify-only context and asks for nothing else. The postings take
// back what they move.
TEST_F(ExchangeEndToEnd, TransactionsNeedNoKeyContainer) {
  test::NoDefaultContainer fake(g_library->module.get());
  ASSERT_TRUE(fake.installed()) << "no import of CryptAcquireContextA in ktnlink.dll";
  const Result query = Transact(CardRequest("6036001234567890"));
  ASSERT_EQ(query.approved, 1) << query.response.message;
  const Result debit = Transact(CardRequest("6036001234567890", KTN_TRANSACTION_DEBIT, 100));
  EXPECT_EQ(debit.approved, 1) << debit.response.message;
  EXPECT_EQ(debit.response.balance, query.response.balance - 100);
  const Result credit = Transact(CardRequest("6036001234567890", KTN_TRANSACTION_CREDIT, 100));
  EXPECT_EQ(credit.approved, 1) << credit.response.message;
  EXPECT_EQ(credit.response.balance, query.response.balance);
  for (const Result* r : {&query, &debit, &credit}) {
    EXPECT_EQ(LineValue(r->line, "lrc"), r->lrc) << r->line;
  }
  EXPECT_EQ(fake.TakeFlags(), std::vector<DWORD>(3, CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(fake.defaultsOnly());
}

// A posting is on disk before the approval goes out: a new simulator on the
// same accounts file sees it.
TEST_F(ExchangeEndToEnd, PostingsSurviveARestart) {
  char folder[MAX_PATH] = {};
  char file[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
  ASSERT_NE(GetTempFileNameA(folder, "ktn", 0, file), 0u);
  {
    std::ofstream accounts(file, std::ios::binary | std::ios::trunc);
    accounts << "# test accounts\n700 card one=1\n-150 6036009876543210\n";
  }
  const std::string args = std::string("--accounts \"") + file + "\"";
  {
    SimulatorProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(SimulatorExe(), args, error)) << error;
    EXPECT_EQ(
        Transact(server, CardRequest("card one=1", KTN_TRANSACTION_CREDIT, 300)).response.balance,
        1000);
    EXPECT_EQ(
        Transact(server, CardRequest("card one=1", KTN_TRANSACTION_DEBIT, 1)).response.balance,
        999);
    EXPECT_EQ(Transact(server, CardRequest("card one=1", KTN_TRANSACTION_DEBIT, 1000))
                  .response.resultCode,
              51);
    EXPECT_EQ(Transact(server, CardRequest("6036009876543210", KTN_TRANSACTION_CREDIT, 151))
                  .response.balance,
              1);
    EXPECT_EQ(server.Stop(), 0u);
  }
  std::ifstream saved(file, std::ios::binary);
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("\n999 card one=1\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\n1 6036009876543210\n"), std::string::npos) << text.str();
  {
    SimulatorProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(SimulatorExe(), args, error)) << error;
    const Result r = Transact(server, CardRequest("card one=1"));
    EXPECT_EQ(r.approved, 1);
    EXPECT_EQ(r.response.balance, 999);
  }
  DeleteFileA(file);
}

// --- Hostile input, answers that stall, time limits and the key pin -----

// The test build of the library for the cases in the scope: its limits
// are 300 ms of inactivity and 2 s for a whole answer.
class ShortLimits {
 public:
  ShortLimits() : shipped_(g_library) { g_library = &KtnlinkTestLimits(); }
  ~ShortLimits() { g_library = shipped_; }
  ShortLimits(const ShortLimits&) = delete;
  ShortLimits& operator=(const ShortLimits&) = delete;

 private:
  const KtnlinkExports* shipped_;
};

constexpr long long kShortInactivityMs = 300;
constexpr long long kShortWholeAnswerMs = 2000;

// The options of KTNSetOptions for one test; the defaults again after it.
class ScopedOptions {
 public:
  explicit ScopedOptions(const KTNOptions& options) : library_(g_library) {
    EXPECT_EQ(library_->setOptions(&options), 1);
  }
  ~ScopedOptions() { EXPECT_EQ(library_->setOptions(nullptr), 1); }
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;

 private:
  const KtnlinkExports* library_;
};

// A pin's digits into its field, as far as either goes.
void PutHex(const std::string& digits, uint8_t (&field)[32]) {
  const std::size_t bytes = std::min(digits.size() / 2, sizeof field);
  EXPECT_TRUE(hex::DecodePairs(digits.data(), bytes, field)) << digits;
}

KTNOptions Options(uint32_t connectMs = 0, uint32_t answerMs = 0, const std::string& pinHex = "") {
  KTNOptions o{};
  o.size = sizeof o;
  o.connectTimeoutMs = connectMs;
  o.answerTimeoutMs = answerMs;
  PutHex(pinHex, o.serverKeySha256);
  return o;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return hex::Encode(bytes, hex::Letters::kLower);
}

// A PUBLICKEYBLOB as the server would send it: the header with bitLength
// and exponent, then modulus (least significant byte first).
std::vector<uint8_t> KeyBlob(uint32_t bitLength, uint32_t exponent, std::vector<uint8_t> modulus) {
  std::vector<uint8_t> blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '1'};
  for (const uint32_t word : {bitLength, exponent}) {
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<uint8_t>(word >> shift));
  }
  blob.insert(blob.end(), modulus.begin(), modulus.end());
  return blob;
}

// A modulus of the shape a real one has: bytes bytes, odd, top bit set.
std::vector<uint8_t> Modulus(std::size_t bytes) {
  std::vector<uint8_t> m(bytes, 0xC5);
  m.front() |= 0x01;
  m.back() |= 0x80;
  return m;
}

// Milliseconds that fn takes.
template <typename Fn>
long long Milliseconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A text of each request type holding a framing character: refused before
// any connection, so the simulator counts no transaction.
TEST_F(ExchangeEndToEnd, FramingCharactersInRequestTextsAreRefusedBeforeAnyConnection) {
  struct Case {
    const char* what;
    uint16_t type;
    const char* TransactionRequest::*text;
    char framing;
  };
  const Case cases[] = {
      {"type 1 card ID with FS", 1, &TransactionRequest::cardID, '\x1C'},
      {"type 1 first aux text with ETX", 1, &TransactionRequest::auxText1, '\x03'},
      {"type 2 card ID with ETX", 2, &TransactionRequest::cardID, '\x03'},
      {"type 3 date with STX", 3, &TransactionRequest::date, '\x02'},
      {"type 4 time with FS", 4, &TransactionRequest::time, '\x1C'},
      {"type 2 second aux text with STX", 2, &TransactionRequest::auxText2, '\x02'},
  };
  const std::string before = simulator_->Control("ping");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransactionRequest request = CardRequest("6036001234567890");
    request.requestType = c.type;
    std::string text = request.*c.text;
    text.insert(text.size() / 2, 1, c.framing);
    request.*c.text = text.c_str();
    const Result r = Transact(request, "", /*reachesServer=*/false);
    EXPECT_EQ(r.approved, 0);
    EXPECT_EQ(r.response.resultCode, KTN_INVALID_REQUEST_FORMAT);
    EXPECT_STREQ(r.response.message, "Invalid Request Format.");
  }
  EXPECT_EQ(simulator_->Control("ping"), before) << "a refused request reached the simulator";
}

// Keys that cannot hide the session key, and their neighbours that can.
// A refused key ends the call with -11012 and nothing more is sent; a key
// of the test's making that passes the check gets an envelope, which the
// simulator cannot open (it has no private key for it), so the call ends
// with -11003.
TEST_F(ExchangeEndToEnd, HostileServerKeys) {
  struct Case {
    const char* what;
    std::string plan;
    int32_t code;
  };
  const auto blob = [](uint32_t bits, uint32_t exponent, std::vector<uint8_t> modulus) {
    return "keyblob=" + Hex(KeyBlob(bits, exponent, std::move(modulus)));
  };
  std::vector<uint8_t> even = Modulus(256);
  even.front() &= 0xFE;
  std::vector<uint8_t> shortTop = Modulus(256);
  shortTop.back() = 0x7F;
  std::vector<uint8_t> one(256, 0);
  one.front() = 1;
  std::vector<uint8_t> trailing = KeyBlob(2048, 65537, Modulus(256));
  trailing.insert(trailing.end(), 16, 0xEE);
  const Case cases[] = {
      {"bit length 0 and no modulus", blob(0, 65537, {}), KTN_KEY_ENCRYPTING_FAILED},
      {"modulus 0", blob(2048, 65537, std::vector<uint8_t>(256, 0)), KTN_KEY_ENCRYPTING_FAILED},
      {"modulus 1", blob(2048, 65537, one), KTN_KEY_ENCRYPTING_FAILED},
      {"exponent 0", blob(2048, 0, Modulus(256)), KTN_KEY_ENCRYPTING_FAILED},
      {"exponent 1", blob(2048, 1, Modulus(256)), KTN_KEY_ENCRYPTING_FAILED},
      {"exponent 2", blob(2048, 2, Modulus(256)), KTN_KEY_ENCRYPTING_FAILED},
      {"even modulus", blob(2048, 65537, even), KTN_KEY_ENCRYPTING_FAILED},
      {"modulus shorter than its bit length", blob(2048, 65537, shortTop),
       KTN_KEY_ENCRYPTING_FAILED},
      {"bit length 1,023", blob(1023, 65537, Modulus(128)), KTN_KEY_ENCRYPTING_FAILED},
      {"bit length 4,097", blob(4097, 65537, Modulus(513)), KTN_KEY_ENCRYPTING_FAILED},
      {"bit length 8,192", blob(8192, 65537, Modulus(1024)), KTN_KEY_ENCRYPTING_FAILED},
      {"bit length 1,016", blob(1016, 65537, Modulus(127)), KTN_KEY_ENCRYPTING_FAILED},
      {"a real 512-bit key", "keybits=512", KTN_KEY_ENCRYPTING_FAILED},
      {"garbage", "fault=garbage-key", KTN_KEY_ENCRYPTING_FAILED},
      {"exponent 3", blob(2048, 3, Modulus(256)), KTN_LRC_CHECK_FAILED},
      {"exponent 65,537, bit length 1,024", blob(1024, 65537, Modulus(128)), KTN_LRC_CHECK_FAILED},
      {"bit length 4,096", blob(4096, 65537, Modulus(512)), KTN_LRC_CHECK_FAILED},
      {"bytes after the blob are not part of it", "keyblob=" + Hex(trailing), KTN_LRC_CHECK_FAILED},
  };
  const ShortLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Transact(CardRequest("6036001234567890"), c.plan);
    EXPECT_EQ(r.approved, 0);
    EXPECT_EQ(r.response.resultCode, c.code) << r.response.message;
    if (c.code == KTN_KEY_ENCRYPTING_FAILED) {
      EXPECT_STREQ(r.response.message, "RSA Key Encrypting failed.");
      EXPECT_EQ(LineValue(r.line, "envelope"), "none") << r.line;
    } else {
      EXPECT_NE(LineValue(r.line, "envelope").value_or("none"), "none") << r.line;
      EXPECT_EQ(LineValue(r.line, "trailing"), "0") << r.line;
    }
  }
}

// Real keys of every length the library takes: approved, with the envelope
// that the key's length makes: the RSA part in upper-case hex, "&", the
// 56-byte message of a card text's balance query as 128 hex characters,
// ETX, nothing after it (386 bytes under a 1024-bit key).
TEST_F(ExchangeEndToEnd, EnvelopeForEachKeyLength) {
  for (const int bits : {1024, 2048, 4096}) {
    SCOPED_TRACE(bits);
    const Result r = Transact(CardRequest("1234=5678"), "keybits=" + std::to_string(bits));
    EXPECT_EQ(r.approved, 1) << r.response.message;
    EXPECT_EQ(r.response.balance, 2500);
    EXPECT_EQ(LineValue(r.line, "keyreq"), "exact") << r.line;
    EXPECT_EQ(LineValue(r.line, "keybits"), std::to_string(bits)) << r.line;
    EXPECT_EQ(LineValue(r.line, "rsa"), std::to_string(bits / 8));
    EXPECT_EQ(LineValue(r.line, "message"), "128");
    EXPECT_EQ(LineValue(r.line, "envelope"), std::to_string(bits / 4 + 1 + 128 + 1));
    EXPECT_EQ(LineValue(r.line, "trailing"), "0");
    EXPECT_EQ(LineValue(r.line, "hex"), "upper");
    EXPECT_EQ(LineValue(r.line, "keyform"), "guid");
    EXPECT_EQ(LineValue(r.line, "lrc"), r.lrc);
  }
  EXPECT_EQ(LineValue(Transact(CardRequest("1234=5678")).line, "keybits"), "2048");  // the default
}

// The key stops after each prefix: once a byte of it has arrived, the
// inactivity limit ends the wait and the unfinished key is refused, and
// nothing is sent after it. With no byte at all, the wait is the
// platform's: the call ends only when the server closes.
TEST_F(ExchangeEndToEnd, KeyThatStallsAfterEachPrefix) {
  std::vector<std::size_t> prefixes;
  for (std::size_t n = 1; n <= 20; ++n) prefixes.push_back(n);
  prefixes.insert(prefixes.end(), {21, 100, 275});  // inside the 2048-bit modulus
  const ShortLimits limits;
  for (const std::size_t n : prefixes) {
    SCOPED_TRACE(n);
    Result r;
    const long long ms = Milliseconds([&] {
      r = Transact(CardRequest("6036001234567890"),
                   "fault=stall-key hold=5000 at=" + std::to_string(n));
    });
    EXPECT_EQ(r.response.resultCode, KTN_KEY_ENCRYPTING_FAILED) << r.response.message;
    EXPECT_EQ(LineValue(r.line, "key"), std::to_string(n)) << r.line;
    EXPECT_EQ(LineValue(r.line, "hold"), "peer-closed") << r.line;
    EXPECT_EQ(LineValue(r.line, "sent"), "0") << r.line;
    EXPECT_GE(ms, kShortInactivityMs);
    EXPECT_LT(ms, kShortWholeAnswerMs);
  }

  Result none;
  const long long ms = Milliseconds(
      [&] { none = Transact(CardRequest("6036001234567890"), "fault=stall-key at=0 hold=1500"); });
  EXPECT_EQ(none.response.resultCode, KTN_KEY_RECEIVING_FAILED) << none.response.message;
  EXPECT_EQ(LineValue(none.line, "hold"), "expired") << none.line;
  EXPECT_GE(ms, 1400);
}

// The inactivity limit at its real value, once.
TEST_F(ExchangeEndToEnd, KeyThatStallsWaitsTenSecondsAtMost) {
  Result r;
  const long long ms = Milliseconds(
      [&] { r = Transact(CardRequest("6036001234567890"), "fault=stall-key at=100 hold=30000"); });
  EXPECT_EQ(r.response.resultCode, KTN_KEY_ENCRYPTING_FAILED) << r.response.message;
  EXPECT_EQ(LineValue(r.line, "hold"), "peer-closed") << r.line;
  EXPECT_EQ(LineValue(r.line, "sent"), "0") << r.line;
  EXPECT_GE(ms, 9900);
  EXPECT_LT(ms, 20000);
}

// Replies that begin and stop, or that nothing marks as complete: judged
// as they stand once the inactivity limit is over.
TEST_F(ExchangeEndToEnd, RepliesThatStall) {
  struct Case {
    const char* what;
    std::string plan;
  };
  const Case cases[] = {
      {"one hex character", "fault=stall-reply at=1"},
      {"most of a block", "fault=stall-reply at=63"},
      {"one whole block", "fault=stall-reply at=64"},
      {"inside the second block", "fault=stall-reply at=101"},
      {"a whole reply without its ETX", "fault=unterminated-reply"},
      {"ETX at a block's end and LRC 0x00", "fault=block-end-zero-lrc"},
  };
  const ShortLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r;
    const long long ms =
        Milliseconds([&] { r = Transact(CardRequest("6036001234567890"), c.plan + " hold=5000"); });
    EXPECT_EQ(r.approved, 0);
    EXPECT_EQ(r.response.resultCode, KTN_LRC_CHECK_FAILED) << r.response.message;
    EXPECT_STREQ(r.response.message, "Received response - LRC Check failed.");
    EXPECT_EQ(r.response.balance, 0);
    EXPECT_EQ(LineValue(r.line, "hold"), "peer-closed") << r.line;
    EXPECT_GE(ms, kShortInactivityMs);
    EXPECT_LT(ms, kShortWholeAnswerMs);
  }
}

TEST_F(ExchangeEndToEnd, TimeLimitsOfTheOptions) {
  struct Case {
    const char* what;
    std::string plan;
    KTNOptions options;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"silent after accept, answer limit 2 s", "fault=stall-key at=0 hold=10000", Options(0, 2000),
       KTN_KEY_RECEIVING_FAILED, "RSA Key receiving failed."},
      {"silent after the envelope, answer limit 2 s", "fault=silent-after-envelope hold=10000",
       Options(0, 2000), KTN_RECEIVING_FAILED,
       "TCP/IP Socket Error - Receiving from Clearing Terminal.10060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedOptions options(c.options);
    Result r;
    const long long ms =
        Milliseconds([&] { r = Transact(CardRequest("6036001234567890"), c.plan); });
    EXPECT_EQ(r.response.resultCode, c.code);
    EXPECT_STREQ(r.response.message, c.message.c_str());
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 4000);
    EXPECT_EQ(LineValue(r.line, "hold"), "peer-closed") << r.line;
  }

  // A limit is only ever the most to wait: a server that answers at once
  // is approved under it.
  {
    const ScopedOptions options(Options(1000, 2000));
    EXPECT_EQ(Transact(CardRequest("6036001234567890")).approved, 1);
  }

  const UnacceptedListener unaccepted;
  ASSERT_NE(unaccepted.port(), 0);
  // The answer limit only keeps a connect that was accepted after all from
  // holding the test.
  const ScopedOptions options(Options(1000, 2000));
  Result r;
  const long long ms = Milliseconds([&] {
    r = Transact(*simulator_, CardRequest("6036001234567890"), "", false, unaccepted.port());
  });
  EXPECT_EQ(r.response.resultCode, KTN_CONNECTION_ERROR);
  EXPECT_STREQ(r.response.message, "TCP/IP Socket Connection Error. 10060");
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 3000);
}

// Without an answer limit a server that accepts and says nothing holds the
// call: still waiting after 10 s, until the test closes the connection.
TEST_F(ExchangeEndToEnd, NoAnswerLimitWaitsUntilTheServerCloses) {
  platform::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  int length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  std::atomic<bool> returned{false};
  Result r;
  std::thread call([&] {
    const TransactionRequest record = CardRequest("6036001234567890");
    r.approved =
        Ktnlink().makeTransaction("127.0.0.1", ntohs(address.sin_port), &record, &r.response);
    returned = true;
  });
  platform::UniqueSocket accepted(accept(listener.get(), nullptr, nullptr));
  EXPECT_TRUE(accepted);
  Sleep(10500);
  EXPECT_FALSE(returned.load()) << "the call ended on its own: " << r.response.message;
  accepted.reset();
  call.join();
  EXPECT_EQ(r.response.resultCode, KTN_KEY_RECEIVING_FAILED);
}

// The pin: a match goes on as without it; a mismatch ends the call before
// the session key or the card ID leave.
TEST_F(ExchangeEndToEnd, ServerKeyPin) {
  const std::string pin = simulator_->keySha256();
  ASSERT_EQ(pin.size(), 64u);
  std::string other = pin;
  other[10] = other[10] == '0' ? '1' : '0';
  {
    const ScopedOptions options(Options(0, 0, pin));
    const Result r = Transact(CardRequest("6036001234567890"));
    EXPECT_EQ(r.approved, 1) << r.response.message;
  }
  {
    const ScopedOptions options(Options(0, 0, other));
    const Result r = Transact(CardRequest("6036001234567890"));
    EXPECT_EQ(r.response.resultCode, KTN_KEY_ENCRYPTING_FAILED);
    EXPECT_STREQ(r.response.message, "RSA Key Encrypting failed.");
    EXPECT_EQ(LineValue(r.line, "envelope"), "none") << r.line;
    // A key of another length is another key.
    const Result shorter = Transact(CardRequest("6036001234567890"), "keybits=1024");
    EXPECT_EQ(shorter.response.resultCode, KTN_KEY_ENCRYPTING_FAILED);
    EXPECT_EQ(LineValue(shorter.line, "envelope"), "none") << shorter.line;
  }
}

// Refused options leave those in force as they were; null restores the
// defaults; a larger record of a later layout is read for these fields.
TEST_F(ExchangeEndToEnd, SetOptionsRefusalsAndLayouts) {
  const auto setOptions = Ktnlink().setOptions;
  const std::string pin = simulator_->keySha256();
  std::string other = pin;
  other[0] = other[0] == 'f' ? 'e' : 'f';
  const auto code = [] { return Transact(CardRequest("6036001234567890")).response.resultCode; };

  KTNOptions mismatch = Options(0, 0, other);
  ASSERT_EQ(setOptions(&mismatch), 1);
  EXPECT_EQ(code(), KTN_KEY_ENCRYPTING_FAILED);

  KTNOptions tooSmall = Options();
  tooSmall.size = 47;
  EXPECT_EQ(setOptions(&tooSmall), 0);
  KTNOptions reserved = Options();
  reserved.reserved = 1;
  EXPECT_EQ(setOptions(&reserved), 0);
  EXPECT_EQ(code(), KTN_KEY_ENCRYPTING_FAILED) << "a refused call changed the options";

  EXPECT_EQ(setOptions(nullptr), 1);
  EXPECT_EQ(code(), 0);

  struct Later {
    KTNOptions options;
    uint8_t more[16];
  };
  static_assert(sizeof(Later) == 96);
  Later later{Options(0, 0, other), {}};
  later.options.size = sizeof later;
  std::memset(later.more, 0xFF, sizeof later.more);
  EXPECT_EQ(setOptions(&later.options), 1);
  EXPECT_EQ(code(), KTN_KEY_ENCRYPTING_FAILED);
  later.options = Options(0, 0, pin);
  later.options.size = sizeof later;
  EXPECT_EQ(setOptions(&later.options), 1);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(setOptions(nullptr), 1);
}

// --- Answers that trickle ------------------------------------------------

struct TrickleCase {
  const char* what;
  Pace key;
  Pace reply;
  int32_t code;  // 0: approved
  long long atLeastMs;
  long long belowMs;
};

// One transaction through a relay paced as c says; its code and how long
// it took as the case expects.
void ExpectTrickled(SimulatorProcess& server, const TrickleCase& c) {
  SCOPED_TRACE(c.what);
  const PacedRelay relay(server.port(), c.key, c.reply);
  ASSERT_NE(relay.port(), 0);
  Result r;
  const TransactionRequest request = CardRequest("6036001234567890");
  const long long ms = Milliseconds([&] {
    r.approved = g_library->makeTransaction("127.0.0.1", relay.port(), &request, &r.response);
  });
  r.line = server.NextLine("txn ", kLineTimeoutMs).value_or("(no line from the simulator)");
  EXPECT_EQ(r.approved, c.code == 0 ? 1 : 0) << r.response.message;
  EXPECT_EQ(r.response.resultCode, c.code) << r.response.message;
  EXPECT_GE(ms, c.atLeastMs);
  EXPECT_LT(ms, c.belowMs);
  if (c.code == -11012) {
    EXPECT_EQ(LineValue(r.line, "envelope"), "none") << r.line;
  }
}

// An answer that has begun must be whole within the whole-answer limit of
// its first byte, however the bytes keep coming; one that is whole within
// it succeeds, however it is cut (on the test build: 2 s, and 300 ms of
// inactivity; 4 pieces 250 ms apart stand for a key in 4 pieces 8 s apart).
TEST_F(ExchangeEndToEnd, EveryAnswerIsWholeWithinItsLimitOnTheTestBuild) {
  const ShortLimits limits;
  const TrickleCase cases[] = {
      {"key in 4 pieces 250 ms apart", {70, 250}, {}, 0, 700, kShortWholeAnswerMs},
      {"reply in pieces of 100 characters 250 ms apart",
       {},
       {100, 250},
       0,
       250,
       kShortWholeAnswerMs},
      {"key of 10 bytes each 200 ms", {10, 200}, {}, -11012, kShortWholeAnswerMs, 3000},
      {"reply of 8 characters each 200 ms", {}, {8, 200}, -11003, kShortWholeAnswerMs, 3500},
  };
  for (const TrickleCase& c : cases) ExpectTrickled(*simulator_, c);
}

// With an answer limit, each whole answer must be in within it of the
// moment the library begins to wait for it: a delay before the first byte
// counts.
TEST_F(ExchangeEndToEnd, TheAnswerLimitBoundsEachWholeAnswer) {
  const ScopedOptions options(Options(0, 1500));
  const TrickleCase cases[] = {
      {"key of 10 bytes each 200 ms", {10, 200}, {}, -11012, 1500, 2500},
      {"key 1 s late, then 10 bytes each 200 ms", {10, 200, 1000}, {}, -11012, 1500, 2500},
      {"reply of 8 characters each 200 ms", {}, {8, 200}, -11003, 1500, 3000},
      {"key and reply in pieces 300 ms apart, each under the limit",
       {100, 300},
       {100, 300},
       0,
       600,
       3000},
  };
  for (const TrickleCase& c : cases) ExpectTrickled(*simulator_, c);
}

// The whole-answer limit at its real value, once: a key trickled every 3 s
// never trips the inactivity limit and is judged as it stands after 30 s.
TEST_F(ExchangeEndToEnd, AKeyThatTricklesEndsThirtySecondsAfterItsFirstByte) {
  ExpectTrickled(*simulator_, {"key of 10 bytes each 3 s", {10, 3000}, {}, -11012, 29900, 36000});
}

// --- The request sent back as the reply ------------------------------------

// What a party in the middle can make of the request's cipher text without
// the session key: all of it, in lower case, or with two middle blocks
// swapped (the LRC, an XOR, still matches).
std::string Whole(std::string_view part) { return std::string(part); }

std::string InLowerCase(std::string_view part) {
  std::string lower(part);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string MiddleBlocksSwapped(std::string_view part) {
  constexpr std::size_t kBlock = 64;
  std::string swapped(part);
  if (swapped.size() < 4 * kBlock) ADD_FAILURE() << "a request of fewer than 4 blocks";
  std::swap_ranges(swapped.begin() + kBlock, swapped.begin() + 2 * kBlock,
                   swapped.begin() + 2 * kBlock);
  return swapped;
}

// A relay that hands on the real server's key, which passes the pin, and
// then sends the station's own encrypted request back as the reply: the
// request's text has every mark of a reply (STX, the type digit, FS enough,
// ETX and a matching LRC) and a status other than "F". Refused as a
// corrupted reply, a posting in doubt; the server never saw it.
TEST_F(ExchangeEndToEnd, TheRequestSentBackAsTheReplyIsRefused) {
  const ScopedOptions pinned(Options(0, 0, simulator_->keySha256()));
  const struct {
    const char* what;
    Reflect reflect;
  } reflections[] = {{"whole", Whole},
                     {"in lower case", InLowerCase},
                     {"middle blocks swapped", MiddleBlocksSwapped}};
  for (const char* card : {"6036001234567890", "6036005555666677=2512101"}) {
    for (const auto& c : reflections) {
      SCOPED_TRACE(::testing::Message() << card << ", " << c.what);
      const PacedRelay relay(simulator_->port(), {}, {}, c.reflect);
      ASSERT_NE(relay.port(), 0);
      TransactionRequest request = CardRequest(card, KTN_TRANSACTION_DEBIT, 5000);
      request.auxText2 = "a text that makes the request 4 blocks long";
      const Result r = Transact(request, "", true, relay.port());
      EXPECT_EQ(r.approved, 0);
      EXPECT_EQ(r.response.resultCode, KTN_LRC_CHECK_FAILED) << r.response.message;
      EXPECT_STREQ(r.response.message, "Received response - LRC Check failed.");
      EXPECT_EQ(LineValue(r.line, "envelope"), "none") << r.line;
    }
  }
}

// The variable that an earlier library read for its inactivity limit, set
// for one scope both where the C runtime and where the platform keeps the
// environment.
class ScopedInactivityVariable {
 public:
  explicit ScopedInactivityVariable(const char* value) {
    SetEnvironmentVariableA(kName, value);
    _putenv((std::string(kName) + "=" + value).c_str());
  }
  ~ScopedInactivityVariable() {
    SetEnvironmentVariableA(kName, nullptr);
    _putenv((std::string(kName) + "=").c_str());
  }
  ScopedInactivityVariable(const ScopedInactivityVariable&) = delete;
  ScopedInactivityVariable& operator=(const ScopedInactivityVariable&) = delete;

 private:
  static constexpr char kName[] = "KTN_TEST_INACTIVITY_MS";
};

// The shipped library reads no environment: with the variable at 1 ms, a
// key and a reply in pieces 400 ms apart (past even the test build's
// 300 ms) still make an approval.
TEST_F(ExchangeEndToEnd, TheShippedLibraryIgnoresTheInactivityVariable) {
  const ScopedInactivityVariable variable("1");
  char value[8] = {};
  ASSERT_EQ(GetEnvironmentVariableA("KTN_TEST_INACTIVITY_MS", value, sizeof value), 1u);
  ExpectTrickled(*simulator_,
                 {"key and reply in pieces 400 ms apart", {70, 400}, {64, 400}, 0, 1600, 9000});
}

// --- Two pins and the key that came ---------------------------------------

KTNOptions Pins(const std::string& pinHex, const std::string& nextHex) {
  KTNOptions o = Options(0, 0, pinHex);
  PutHex(nextHex, o.nextServerKeySha256);
  return o;
}

// A key that matches either pin passes; an all-zero pin is none; a record
// shorter than 80 bytes (the first layout is 48) carries one pin only.
TEST_F(ExchangeEndToEnd, TwoPins) {
  const std::string key = simulator_->keySha256();
  ASSERT_EQ(key.size(), 64u);
  std::string other = key;
  other[5] = other[5] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string pin;
    std::string next;
    uint32_t size;
    int32_t code;
  };
  const Case cases[] = {
      {"current pin matches, no next", key, "", 80, 0},
      {"next pin matches", other, key, 80, 0},
      {"current pin matches, next differs", key, other, 80, 0},
      {"neither matches", other, other, 80, -11012},
      {"no current pin, next matches", "", key, 80, 0},
      {"no current pin, next differs", "", other, 80, -11012},
      {"48-byte record: the next pin is not read", other, key, 48, -11012},
      {"48-byte record, current pin matches", key, other, 48, 0},
      // Shorter than the two-pin layout: part of a second pin is none.
      {"64-byte record: the next pin is not read", other, key, 64, -11012},
      {"79-byte record, no current pin: no pin at all", "", other, 79, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KTNOptions options = Pins(c.pin, c.next);
    options.size = c.size;
    const ScopedOptions scoped(options);
    const Result r = Transact(CardRequest("6036001234567890"));
    EXPECT_EQ(r.response.resultCode, c.code) << r.response.message;
    if (c.code != 0) {
      EXPECT_EQ(LineValue(r.line, "envelope"), "none") << r.line;
    }
  }
}

// KTNLastServerKey: the last whole key that came, recorded before the pin
// and the key check judge it; an unfinished or garbled key leaves the
// record as it was.
TEST_F(ExchangeEndToEnd, LastServerKeyIsTheLastWholeKeyThatCame) {
  const std::vector<uint8_t> unusable = KeyBlob(2048, 1, Modulus(256));
  std::vector<uint8_t> trailing = KeyBlob(1024, 65537, Modulus(128));
  const std::vector<uint8_t> blob1024 = trailing;
  trailing.insert(trailing.end(), 8, 0xEE);
  std::string other = simulator_->keySha256();
  other[0] = other[0] == 'f' ? 'e' : 'f';
  struct Case {
    const char* what;
    std::string plan;
    std::string sha256;  // hex
    uint32_t bits;
  };
  const Case cases[] = {
      {"the simulator's key, refused by a pin", "", simulator_->keySha256(), 2048},
      {"a key of exponent 1, refused by the check", "keyblob=" + Hex(unusable),
       Sha256Hex(Sha256(unusable)), 2048},
      {"garbage leaves the record", "fault=garbage-key", Sha256Hex(Sha256(unusable)), 2048},
      {"a key cut short leaves the record", "fault=truncated-key at=100",
       Sha256Hex(Sha256(unusable)), 2048},
      {"bytes after the blob are not part of it", "keyblob=" + Hex(trailing),
       Sha256Hex(Sha256(blob1024)), 1024},
  };
  const ScopedOptions pinned(Options(0, 0, other));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Transact(CardRequest("6036001234567890"), c.plan);
    EXPECT_EQ(r.response.resultCode, -11012) << r.response.message;
    uint8_t sha256[32] = {};
    uint32_t bits = 0;
    ASSERT_EQ(g_library->lastServerKey(sha256, &bits), 1);
    EXPECT_EQ(Hex({sha256, sha256 + 32}), c.sha256);
    EXPECT_EQ(bits, c.bits);
  }

  // A null output is skipped, the other one written.
  const auto lastServerKey = g_library->lastServerKey;
  uint8_t sha256[32] = {};
  uint32_t bits = 0;
  EXPECT_EQ(lastServerKey(nullptr, nullptr), 1);
  EXPECT_EQ(lastServerKey(nullptr, &bits), 1);
  EXPECT_EQ(bits, 1024u);
  EXPECT_EQ(lastServerKey(sha256, nullptr), 1);
  EXPECT_EQ(Hex({sha256, sha256 + 32}), Sha256Hex(Sha256(blob1024)));
}

// --- Malformed replies ------------------------------------------------

// Two characters to add to the field at place with which a type-1 reply
// of two 32-byte blocks, those blocks swapped, still passes the LRC and
// has a body (the bytes before its first ETX) that wanted accepts: ECB lets
// anyone on the path reorder blocks, and the client then decrypts the same
// bytes in another order. "" when there are none.
template <typename Wanted>
std::string CharsForSwappedReply(sim::ReplyFields fields, std::string sim::ReplyFields::*place,
                                 Wanted wanted) {
  constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string given = fields.*place;
  for (const char first : kChars) {
    for (const char second : kChars) {
      fields.*place = given + first + second;
      const std::string text = sim::BuildReplyText(fields, KTN_REQUEST_CARD_NUMBER);
      if (text.size() <= 32 || text.size() > 64) return "";
      const std::string swapped = text.substr(32) + text.substr(0, 32);
      if (ReplyPassesCheck(swapped) &&
          wanted(std::string_view(swapped).substr(0, swapped.find(static_cast<char>(0x03))))) {
        return {first, second};
      }
    }
  }
  return "";
}

// A control plan's value: every byte but a letter or digit as %XX.
std::string PlanValue(std::string_view text) {
  std::string value;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      value += c;
    } else {
      const auto byte = static_cast<uint8_t>(c);
      value += '%' + hex::Encode({&byte, 1});
    }
  }
  return value;
}

// The plan that makes the simulator's reply exactly these fields.
std::string PlanFor(const sim::ReplyFields& f) {
  return "status=" + PlanValue(f.status) + " code=" + PlanValue(f.code) +
         " message=" + PlanValue(f.message) + " balance=" + PlanValue(f.balance) +
         " number=" + PlanValue(f.number) + " text1=" + PlanValue(f.text1) +
         " text2=" + PlanValue(f.text2) + " flag=" + PlanValue(f.flag);
}

// A type-1 approval whose second block, once the two are swapped, is all
// of the body: it then holds more FS than the layout asks for (the text1's
// and the flag's FS and text2's), and text2 decides where its STX is. The
// first block ends with the number's FS.
std::string SwappedApprovalPlan(std::string text2Start, bool (*wanted)(std::string_view)) {
  sim::ReplyFields fields;
  fields.status = "T";
  fields.code = "0";
  fields.message = std::string(22, 'm');
  fields.balance = "0";
  fields.number = "1";
  fields.text2 = std::move(text2Start);
  fields.flag = "T";
  const std::string chars = CharsForSwappedReply(fields, &sim::ReplyFields::text2, wanted);
  if (chars.empty()) return "";
  fields.text2 += chars;
  return "fault=swap-blocks " + PlanFor(fields);
}

// What a body of a type-1 reply has: its seven FS, and where its STX is.
constexpr char kStx = 0x02;
constexpr char kFs = 0x1C;
bool HasTypeOneFs(std::string_view body) { return std::count(body.begin(), body.end(), kFs) >= 7; }
bool HasNoStx(std::string_view body) {
  return HasTypeOneFs(body) && body.find(kStx) == std::string_view::npos;
}
bool HasStxAfterFirstFs(std::string_view body) {
  return HasTypeOneFs(body) && body.find(kStx) != std::string_view::npos &&
         body.find(kStx) > body.find(kFs);
}

// Replies that pass the LRC but lack their layout are refused like a
// corrupted reply (for a posting: in doubt); the same replies in order are
// used as before.
TEST_F(ExchangeEndToEnd, RepliesWithoutTheirLayoutAreRefused) {
  sim::ReplyFields decline = sim::Decline(51, "Insufficient funds.");
  decline.balance = "-150";
  decline.number = "3";
  decline.text2 = "****3210";
  const std::string text1 = CharsForSwappedReply(decline, &sim::ReplyFields::text1,
                                                 [](std::string_view) { return true; });
  ASSERT_FALSE(text1.empty());
  const std::string declinePlan = "balance=-150 number=3 text2=****3210 text1=" + text1;
  const TransactionRequest overdrawnDebit =
      CardRequest("6036009876543210", KTN_TRANSACTION_DEBIT, 1);
  // Bodies that only the STX rule refuses: without it the first would
  // approve with an empty status.
  const std::string noStx = SwappedApprovalPlan(std::string(7, kFs), HasNoStx);
  const std::string stxAfterFs =
      SwappedApprovalPlan(std::string{kFs, kStx} + std::string(6, kFs), HasStxAfterFirstFs);
  ASSERT_FALSE(noStx.empty());
  ASSERT_FALSE(stxAfterFs.empty());
  const auto ofType = [](uint16_t type) {
    TransactionRequest r = CardRequest(type == 2 ? "6036005555666677=2512101" : "6036001234567890");
    r.requestType = type;
    return r;
  };

  struct Case {
    std::string what;
    TransactionRequest request;
    std::string plan;
    bool refused;
  };
  const Case cases[] = {
      {"a decline with its first two cipher blocks swapped", overdrawnDebit,
       "fault=swap-blocks " + declinePlan, true},
      {"the same decline in order", overdrawnDebit, declinePlan, false},
      {"no STX before the ETX", ofType(1), noStx, true},
      {"the STX after the first FS", ofType(1), stxAfterFs, true},
      {"a reply cut after 32 hex characters, then closed", ofType(1),
       "fault=stall-reply at=32 hold=0", true},
      // An ETX at the start of text2 ends the span that the LRC covers one FS
      // early: the simulator's LRC is right for it.
      {"type 1, one FS short", ofType(1), "text2=%03", true},
      {"type 2, one FS short", ofType(2), "text2=%03", true},
      {"type 3, one FS short", ofType(3), "text2=%03", true},
      {"type 4, one FS short", ofType(4), "text2=%03", true},
      {"type 1, well-formed", ofType(1), "", false},
      {"type 2, well-formed", ofType(2), "", false},
      {"type 3, well-formed", ofType(3), "", false},
      {"type 4, well-formed", ofType(4), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Transact(c.request, c.plan);
    EXPECT_EQ(LineValue(r.line, "lrc"), r.lrc) << r.line;
    if (c.refused) {
      EXPECT_EQ(r.approved, 0);
      EXPECT_EQ(r.response.resultCode, -11003);
      EXPECT_STREQ(r.response.message, "Received response - LRC Check failed.");
      EXPECT_EQ(r.response.balance, 0);
      EXPECT_EQ(r.response.replyNumber, 0);
      EXPECT_STREQ(r.response.replyText1, "");
      EXPECT_STREQ(r.response.replyText2, "");
      EXPECT_EQ(r.response.replyFlag, 0);
    } else if (c.request.transactionCode == KTN_TRANSACTION_DEBIT) {
      EXPECT_EQ(r.approved, 0);
      EXPECT_EQ(r.response.resultCode, 51);
      EXPECT_STREQ(r.response.message, "Insufficient funds.");
      EXPECT_EQ(r.response.balance, -150);
      EXPECT_EQ(r.response.replyNumber, 3);
      EXPECT_STREQ(r.response.replyText1, text1.c_str());
    } else {
      EXPECT_EQ(r.approved, 1);
      EXPECT_EQ(r.response.resultCode, 0);
      EXPECT_EQ(std::to_string(r.response.replyNumber), LineValue(r.line, "number").value_or("?"));
    }
  }
}

}  // namespace
}  // namespace ktn
