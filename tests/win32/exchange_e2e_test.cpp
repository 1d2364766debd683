// ktnlink.dll end to end against the transaction server simulator, run as a
// child process on a free loopback port. Each case tells the simulator what
// its next connection does (a fault, replaced reply fields, an echo of the
// request as it decoded it) through a control command, runs one transaction
// through the library's export, and reads the simulator's line for that
// connection.
#include "ktnlink_exports.h"

#include "ktnlink/failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/simulator_suite.h"
#include "tools/transaction_server/simulator_process.h"

namespace ktn {
namespace {

using sim::LineValue;
using sim::SimulatorProcess;
using test::Ktnlink;

constexpr int kLineTimeoutMs = 60000;

// A request with every text it may carry and its texts held by the value.
struct Request {
  uint16_t type = 2;
  std::string card = "6036001234567890";
  uint16_t accountType = 0;
  std::string aux1;
  uint16_t customer = 0;
  int32_t code = 12;
  std::string aux2;
  std::string date = "20240115";
  std::string time = "13:05:09";
  uint8_t auxFlag = 0;
  int32_t amount = 0;
  int32_t auxValue = 0;
  int32_t terminal = 1;
  uint16_t billType = 6;
  uint16_t auxNumber = 0;
  uint16_t sequence = 1;

  TransactionRequest Record() const {
    TransactionRequest r{};
    r.requestType = type;
    r.cardID = card.c_str();
    r.accountType = accountType;
    r.auxText1 = aux1.c_str();
    r.customerNumber = customer;
    r.transactionCode = code;
    r.auxText2 = aux2.c_str();
    r.date = date.c_str();
    r.time = time.c_str();
    r.auxFlag = auxFlag;
    r.amount = amount;
    r.auxValue = auxValue;
    r.terminalID = terminal;
    r.billType = billType;
    r.auxNumber = auxNumber;
    r.sequenceNumber = sequence;
    return r;
  }
};

Request Card(std::string card, int32_t code = 12, int32_t amount = 0) {
  Request r;
  r.card = std::move(card);
  r.type = r.card.find('=') != std::string::npos ? 2 : 1;
  r.code = code;
  r.amount = amount;
  return r;
}

struct Result {
  uint8_t approved = 0;
  TransactionResponse response{};
  std::string line;  // the simulator's line for the connection, if any
};

class ExchangeEndToEnd : public test::SimulatorSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Ktnlink().complete()) << "ktnlink.dll not loaded from the binaries' folder";
    ASSERT_EQ(Ktnlink().tranInit(), 1);
    SimulatorSuite::SetUpTestSuite();
  }

  // One transaction; plan is what the simulator's next connection does.
  static Result Transact(SimulatorProcess& server, const Request& request,
                         const std::string& plan = "", bool reachesServer = true,
                         uint16_t port = 0) {
    Result r;
    if (!plan.empty()) {
      EXPECT_EQ(server.Control("next " + plan), "OK") << plan;
    }
    const TransactionRequest record = request.Record();
    std::memset(&r.response, 0x5A, sizeof r.response);  // cleared by the call
    r.approved = Ktnlink().makeTransaction("127.0.0.1", port != 0 ? port : server.port(), &record,
                                           &r.response);
    if (reachesServer) {
      r.line = server.NextLine("txn ", kLineTimeoutMs).value_or("(no line from the simulator)");
    }
    return r;
  }

  static Result Transact(const Request& request, const std::string& plan = "",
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
    Request request = Card(kDemo);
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
       .code = -11000,
       .message = "TCP/IP Socket Connection Error. 10061",
       .closedPort = true},
      {.what = "server closes after the key request",
       .plan = "fault=close-after-key-request",
       .code = -11011,
       .message = "RSA Key receiving failed.",
       .serverSays = "keyreq=exact"},
      {.what = "server sends 8 bytes of a key and closes",
       .plan = "fault=truncated-key at=8",
       .code = -11012,
       .message = "RSA Key Encrypting failed."},
      {.what = "server sends 100 bytes of its key and closes",
       .plan = "fault=truncated-key at=100",
       .code = -11012,
       .message = "RSA Key Encrypting failed."},
      {.what = "server sends garbage for a key",
       .plan = "fault=garbage-key",
       .code = -11012,
       .message = "RSA Key Encrypting failed.",
       .serverSays = "envelope=none"},
      {.what = "server resets the connection once the key is out",
       .plan = "fault=reset-after-key",
       .code = -11001,
       .message = "TCP/IP Socket Error - Sending TO Clearing Terminal.10054"},
      {.what = "server resets the connection instead of replying",
       .plan = "fault=reset-after-envelope",
       .code = -11002,
       .message = "TCP/IP Socket Error - Receiving from Clearing Terminal.10054"},
      {.what = "server closes after the envelope",
       .plan = "fault=close-after-envelope",
       .code = -11003,
       .message = "Received response - LRC Check failed."},
      {.what = "server sends 70 characters of its reply and closes",
       .plan = "fault=stall-reply at=70 hold=0",
       .code = -11003,
       .message = "Received response - LRC Check failed.",
       .serverSays = "reply=70"},
      {.what = "reply with a wrong LRC",
       .plan = "fault=bad-lrc",
       .code = -11003,
       .message = "Received response - LRC Check failed."},
      {.what = "reply with the LRC 0x00",
       .plan = "fault=zero-lrc",
       .code = -11003,
       .message = "Received response - LRC Check failed."},
      {.what = "approved balance query", .serverSays = "lrc=good"},
      {.what = "approved balance query of a swiped card (type 2)",
       .request = Card("6036005555666677=2512101"),
       .balance = 5000,
       .text2 = "****2101",
       .serverSays = "type=2"},
      {.what = "declined: card not on file",
       .request = Card("6036000000000001"),
       .code = 14,
       .message = "Card not on file.",
       .approved = 0,
       .balance = 0,
       .text1 = "",
       .text2 = "",
       .serverSays = "card=****0001"},
      {.what = "declined: debit beyond an overdrawn balance, fields still filled",
       .request = Card("6036009876543210", 4, 1),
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
       .request = Card(kDemo, 4, 345),
       .message = "Debit approved.",
       .balance = 12000,
       .flag = 1,
       .serverSays = "amount=345"},
      {.what = "approved credit",
       .request = Card(kDemo, 13, 55),
       .message = "Credit approved.",
       .balance = 12055,
       .flag = 1},
      {.what = "declined: debit beyond the balance",
       .request = Card(kDemo, 4, 12056),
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
    Request request = Card("6036001234567890");
    request.type = c.type;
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
  for (uint16_t type = 1; type <= 4; ++type) {
    SCOPED_TRACE(type);
    Request r;
    r.type = type;
    r.card = "6036 1234=5678";
    r.accountType = 3;
    r.aux1 = "first";
    r.customer = 65535;
    r.code = 13;
    r.aux2 = "second";
    r.date = "20991231";
    r.time = "23:59:58";
    r.auxFlag = 255;
    r.amount = 2147483647;
    r.auxValue = -5;
    r.terminal = -12;
    r.billType = 7;
    r.auxNumber = 8;
    r.sequence = 99;
    const Result result = Transact(r, "echo=1");
    const std::string head[] = {"", "type=1 card=6036 1234=5678 acct=3 cust=65535 aux1=first",
                                "type=2 card=6036 1234=5678", "type=3", "type=4"};
    EXPECT_STREQ(result.response.message, head[type].c_str());
    EXPECT_STREQ(result.response.replyText1,
                 "code=13 aux2=second date=20991231 time=23:59:58 flag=T amount=2147483647");
    EXPECT_STREQ(result.response.replyText2, "auxv=-5 term=00-12 bill=7 auxn=8 seq=99 close=T");
    EXPECT_EQ(LineValue(result.line, "lrc"), "good");
    if (type <= 2) {
      EXPECT_EQ(LineValue(result.line, "card"), "****5678");
    }
    EXPECT_EQ(result.line.find("1234=5678"), std::string::npos) << "card in the clear in the log";
    EXPECT_EQ(LineValue(result.line, "text"), "replaced");
  }
}

TEST_F(ExchangeEndToEnd, TwoTransactionsUseTwoSessionKeysAndConnections) {
  const Result first = Transact(Card("6036001234567890"));
  const Result second = Transact(Card("6036001234567890"));
  for (const Result* r : {&first, &second}) {
    EXPECT_EQ(r->approved, 1);
    EXPECT_EQ(LineValue(r->line, "session"), "fresh") << r->line;
    EXPECT_EQ(LineValue(r->line, "keyform"), "guid") << r->line;
  }
  EXPECT_NE(first.line.substr(0, first.line.find(' ', 4)),
            second.line.substr(0, second.line.find(' ', 4)));
  EXPECT_EQ(first.response.replyNumber + 1, second.response.replyNumber);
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
    EXPECT_EQ(Transact(server, Card("card one=1", 13, 300)).response.balance, 1000);
    EXPECT_EQ(Transact(server, Card("card one=1", 4, 1)).response.balance, 999);
    EXPECT_EQ(Transact(server, Card("card one=1", 4, 1000)).response.resultCode, 51);
    EXPECT_EQ(Transact(server, Card("6036009876543210", 13, 151)).response.balance, 1);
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
    const Result r = Transact(server, Card("card one=1"));
    EXPECT_EQ(r.approved, 1);
    EXPECT_EQ(r.response.balance, 999);
  }
  DeleteFileA(file);
}

// --- Hostile input, answers that stall, time limits and the key pin -----

// The inactivity limit shortened for the cases below; the variable is read
// at every call.
class InactivityLimit {
 public:
  explicit InactivityLimit(const char* milliseconds) {
    SetEnvironmentVariableA("KTN_TEST_INACTIVITY_MS", milliseconds);
  }
  ~InactivityLimit() { SetEnvironmentVariableA("KTN_TEST_INACTIVITY_MS", nullptr); }
  InactivityLimit(const InactivityLimit&) = delete;
  InactivityLimit& operator=(const InactivityLimit&) = delete;
};

constexpr char kShortInactivityMs[] = "300";

// The options of KTNSetOptions for one test; the defaults again after it.
class ScopedOptions {
 public:
  explicit ScopedOptions(const KTNOptions& options) {
    EXPECT_EQ(Ktnlink().setOptions(&options), 1);
  }
  ~ScopedOptions() { EXPECT_EQ(Ktnlink().setOptions(nullptr), 1); }
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;
};

KTNOptions Options(uint32_t connectMs = 0, uint32_t answerMs = 0, const std::string& pinHex = "") {
  KTNOptions o{};
  o.size = sizeof o;
  o.connectTimeoutMs = connectMs;
  o.answerTimeoutMs = answerMs;
  for (std::size_t i = 0; i + 1 < pinHex.size() && i / 2 < sizeof o.serverKeySha256; i += 2) {
    o.serverKeySha256[i / 2] = static_cast<uint8_t>(std::stoi(pinHex.substr(i, 2), nullptr, 16));
  }
  return o;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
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
    std::string Request::*text;
    char framing;
  };
  const Case cases[] = {
      {"type 1 card ID with FS", 1, &Request::card, '\x1C'},
      {"type 1 first aux text with ETX", 1, &Request::aux1, '\x03'},
      {"type 2 card ID with ETX", 2, &Request::card, '\x03'},
      {"type 3 date with STX", 3, &Request::date, '\x02'},
      {"type 4 time with FS", 4, &Request::time, '\x1C'},
      {"type 2 second aux text with STX", 2, &Request::aux2, '\x02'},
  };
  const std::string before = simulator_->Control("ping");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request = Card("6036001234567890");
    request.type = c.type;
    std::string& text = request.*c.text;
    text.insert(text.size() / 2, 1, c.framing);
    const Result r = Transact(request, "", /*reachesServer=*/false);
    EXPECT_EQ(r.approved, 0);
    EXPECT_EQ(r.response.resultCode, -10000);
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
      {"bit length 0 and no modulus", blob(0, 65537, {}), -11012},
      {"modulus 0", blob(2048, 65537, std::vector<uint8_t>(256, 0)), -11012},
      {"modulus 1", blob(2048, 65537, one), -11012},
      {"exponent 0", blob(2048, 0, Modulus(256)), -11012},
      {"exponent 1", blob(2048, 1, Modulus(256)), -11012},
      {"exponent 2", blob(2048, 2, Modulus(256)), -11012},
      {"even modulus", blob(2048, 65537, even), -11012},
      {"modulus shorter than its bit length", blob(2048, 65537, shortTop), -11012},
      {"bit length 1,023", blob(1023, 65537, Modulus(128)), -11012},
      {"bit length 4,097", blob(4097, 65537, Modulus(513)), -11012},
      {"bit length 8,192", blob(8192, 65537, Modulus(1024)), -11012},
      {"bit length 1,016", blob(1016, 65537, Modulus(127)), -11012},
      {"a real 512-bit key", "keybits=512", -11012},
      {"garbage", "fault=garbage-key", -11012},
      {"exponent 3", blob(2048, 3, Modulus(256)), -11003},
      {"exponent 65,537, bit length 1,024", blob(1024, 65537, Modulus(128)), -11003},
      {"bit length 4,096", blob(4096, 65537, Modulus(512)), -11003},
      {"bytes after the blob are not part of it", "keyblob=" + Hex(trailing), -11003},
  };
  const InactivityLimit limit(kShortInactivityMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Transact(Card("6036001234567890"), c.plan);
    EXPECT_EQ(r.approved, 0);
    EXPECT_EQ(r.response.resultCode, c.code) << r.response.message;
    if (c.code == -11012) {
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
    const Result r = Transact(Card("1234=5678"), "keybits=" + std::to_string(bits));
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
    EXPECT_EQ(LineValue(r.line, "lrc"), "good");
  }
  EXPECT_EQ(LineValue(Transact(Card("1234=5678")).line, "keybits"), "2048");  // the default
}

// The key stops after each prefix: once a byte of it has arrived, the
// inactivity limit ends the wait and the unfinished key is refused, and
// nothing is sent after it. With no byte at all, the wait is the
// platform's: the call ends only when the server closes.
TEST_F(ExchangeEndToEnd, KeyThatStallsAfterEachPrefix) {
  std::vector<std::size_t> prefixes;
  for (std::size_t n = 1; n <= 20; ++n) prefixes.push_back(n);
  prefixes.insert(prefixes.end(), {21, 100, 275});  // inside the 2048-bit modulus
  const InactivityLimit limit(kShortInactivityMs);
  for (const std::size_t n : prefixes) {
    SCOPED_TRACE(n);
    Result r;
    const long long ms = Milliseconds([&] {
      r = Transact(Card("6036001234567890"), "fault=stall-key hold=5000 at=" + std::to_string(n));
    });
    EXPECT_EQ(r.response.resultCode, -11012) << r.response.message;
    EXPECT_EQ(LineValue(r.line, "key"), std::to_string(n)) << r.line;
    EXPECT_EQ(LineValue(r.line, "hold"), "peer-closed") << r.line;
    EXPECT_EQ(LineValue(r.line, "sent"), "0") << r.line;
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 4000);
  }

  Result none;
  const long long ms = Milliseconds(
      [&] { none = Transact(Card("6036001234567890"), "fault=stall-key at=0 hold=1500"); });
  EXPECT_EQ(none.response.resultCode, -11011) << none.response.message;
  EXPECT_EQ(LineValue(none.line, "hold"), "expired") << none.line;
  EXPECT_GE(ms, 1400);
}

// The inactivity limit at its real value, once.
TEST_F(ExchangeEndToEnd, KeyThatStallsWaitsTenSecondsAtMost) {
  Result r;
  const long long ms = Milliseconds(
      [&] { r = Transact(Card("6036001234567890"), "fault=stall-key at=100 hold=30000"); });
  EXPECT_EQ(r.response.resultCode, -11012) << r.response.message;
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
  const InactivityLimit limit(kShortInactivityMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r;
    const long long ms =
        Milliseconds([&] { r = Transact(Card("6036001234567890"), c.plan + " hold=5000"); });
    EXPECT_EQ(r.approved, 0);
    EXPECT_EQ(r.response.resultCode, -11003) << r.response.message;
    EXPECT_STREQ(r.response.message, "Received response - LRC Check failed.");
    EXPECT_EQ(r.response.balance, 0);
    EXPECT_EQ(LineValue(r.line, "hold"), "peer-closed") << r.line;
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 4000);
  }
}

// A listening socket whose backlog is full: a connect to it hangs.
class UnacceptedListener {
 public:
  UnacceptedListener() {
    listener_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    int length = sizeof address;
    if (!listener_ ||
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connects that fill the backlog, left pending.
    for (int i = 0; i < 8; ++i) {
      platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
      u_long nonBlocking = 1;
      ioctlsocket(s.get(), FIONBIO, &nonBlocking);
      connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(std::move(s));
    }
    Sleep(200);
  }
  uint16_t port() const { return port_; }

 private:
  platform::UniqueSocket listener_;
  std::vector<platform::UniqueSocket> fillers_;
  uint16_t port_ = 0;
};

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
       -11011, "RSA Key receiving failed."},
      {"silent after the envelope, answer limit 2 s", "fault=silent-after-envelope hold=10000",
       Options(0, 2000), -11002, "TCP/IP Socket Error - Receiving from Clearing Terminal.10060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedOptions options(c.options);
    Result r;
    const long long ms = Milliseconds([&] { r = Transact(Card("6036001234567890"), c.plan); });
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
    EXPECT_EQ(Transact(Card("6036001234567890")).approved, 1);
  }

  const UnacceptedListener unaccepted;
  ASSERT_NE(unaccepted.port(), 0);
  // The answer limit only keeps a connect that was accepted after all from
  // holding the test.
  const ScopedOptions options(Options(1000, 2000));
  Result r;
  const long long ms = Milliseconds(
      [&] { r = Transact(*simulator_, Card("6036001234567890"), "", false, unaccepted.port()); });
  EXPECT_EQ(r.response.resultCode, -11000);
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
    const TransactionRequest record = Card("6036001234567890").Record();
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
  EXPECT_EQ(r.response.resultCode, -11011);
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
    const Result r = Transact(Card("6036001234567890"));
    EXPECT_EQ(r.approved, 1) << r.response.message;
  }
  {
    const ScopedOptions options(Options(0, 0, other));
    const Result r = Transact(Card("6036001234567890"));
    EXPECT_EQ(r.response.resultCode, -11012);
    EXPECT_STREQ(r.response.message, "RSA Key Encrypting failed.");
    EXPECT_EQ(LineValue(r.line, "envelope"), "none") << r.line;
    // A key of another length is another key.
    const Result shorter = Transact(Card("6036001234567890"), "keybits=1024");
    EXPECT_EQ(shorter.response.resultCode, -11012);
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
  const auto code = [] { return Transact(Card("6036001234567890")).response.resultCode; };

  KTNOptions mismatch = Options(0, 0, other);
  ASSERT_EQ(setOptions(&mismatch), 1);
  EXPECT_EQ(code(), -11012);

  KTNOptions tooSmall = Options();
  tooSmall.size = 47;
  EXPECT_EQ(setOptions(&tooSmall), 0);
  KTNOptions reserved = Options();
  reserved.reserved = 1;
  EXPECT_EQ(setOptions(&reserved), 0);
  EXPECT_EQ(code(), -11012) << "a refused call changed the options";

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
  EXPECT_EQ(code(), -11012);
  later.options = Options(0, 0, pin);
  later.options.size = sizeof later;
  EXPECT_EQ(setOptions(&later.options), 1);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(setOptions(nullptr), 1);
}

}  // namespace
}  // namespace ktn
