// The exchange against a small server on 127.0.0.1 that plays the
// transaction server's side with the library's own receiving half
// (RSAKeyGen, RSADecrypt) and the text cipher. Its script says how it cuts
// its answers into sends: the client must read each answer whole however
// it arrives, and must not wait for a close once it has it.
#include "ktnlink_exports.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "ktnlink/failure.h"
#include "ktnlink/request_message.h"
#include "ktnlink/text_cipher.h"
#include "tests/support/sample_requests.h"

namespace ktn {
namespace {

using test::Ktnlink;

// The length is given by hand because a view built from the bare literal would stop at the NUL: 11
// letters and hyphens, ETX and the NUL make 13 bytes, and the NUL is part of what the client
// sends.
constexpr std::string_view kWireKeyRequest{"GET-RSA-KEY\x03\x00", 13};

enum class ServerKey { kGenerated2048, kBits1024, kBits4096, kTooLong8192 };

// The defaults describe a plain run: each answer goes out whole in one send, and the server closes
// after the reply.
struct Script {
  const char* what = "";
  ServerKey key = ServerKey::kGenerated2048;
  // Offsets count from the start of the answer and must ascend, as each send's length is the
  // distance from the cut before. {6, 150} gives bytes 0 to 5, 6 to 149, and 150 to the end.
  std::vector<std::size_t> keyCuts = {};    // offsets at which the key's sends are cut
  std::vector<std::size_t> replyCuts = {};  // the same for the hex reply
  bool holdOpen = false;                    // keep the connection after the reply
  // How much of each answer is sent before the server closes.
  std::size_t keyBytes = std::string_view::npos;
  // npos stands for the whole answer: substr clamps it, and it is never less than the answer's
  // size, so the early return is not taken.
  std::size_t replyBytes = std::string_view::npos;
};

// What the server saw of the client.
struct Seen {
  // Fields are filled in the order of the exchange, so those after the step at which the server
  // stopped stay empty.
  std::string keyRequest;
  std::string envelope;
  std::string sessionKey;  // the RSA part, decrypted
  std::string message;     // the message part, decrypted
  // Set only under holdOpen; otherwise the server closes first and this stays false.
  bool clientClosed = false;
};

// The server's key pair; the 8192-bit key is a blob only, too long for
// the envelope.
struct KeyPair {
  // The provider is declared before the key because members are destroyed in reverse: the key
  // handle has to go before the provider it belongs to.
  platform::UniqueCryptProvider provider;
  platform::UniqueCryptKey key;
  std::vector<uint8_t> blob;
};

// A failure to generate or acquire a key shows as an empty blob, which callers can check. The two
// generating branches also fill the handles that the server needs for decrypting.
KeyPair MakeKeyPair(ServerKey kind) {
  KeyPair pair;
  if (kind == ServerKey::kGenerated2048) {
    std::array<uint8_t, 2048> blob{};
    uint32_t length = 0;
    uintptr_t provider = 0, key = 0;
    // The library hands back raw handles; the pair takes them over at once, so they are released
    // with it. Only the first length bytes of the buffer are the blob.
    if (Ktnlink().rsaKeyGen(blob.data(), &length, &provider, &key) != 1) return pair;
    pair.provider.reset(provider);
    pair.key.reset(key);
    pair.blob.assign(blob.begin(), blob.begin() + length);
    return pair;
  }
  if (kind == ServerKey::kTooLong8192) {
    constexpr std::array<uint8_t, 20> header = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00,
                                                0x00, 'R',  'S',  'A',  '1',  0x00, 0x20,
                                                0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
    // The whole blob is filled first and its first 20 bytes are then overwritten by the header: 20
    // + 1024 = 1044 bytes. The filler is no real modulus, and no key handle exists, so nothing can
    // be decrypted with this pair.
    pair.blob.assign(header.size() + 8192 / 8, 0xC5);
    std::copy(header.begin(), header.end(), pair.blob.begin());
    return pair;
  }
  const DWORD bits = kind == ServerKey::kBits1024 ? 1024 : 4096;
  // CRYPT_VERIFYCONTEXT keeps the keys in memory only, so a test run leaves no key container
  // behind. CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 << 16 is
  // 0x04000000.
  if (!CryptAcquireContextA(pair.provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT) ||
      !CryptGenKey(pair.provider.get(), AT_KEYEXCHANGE, bits << 16 | CRYPT_EXPORTABLE,
                   pair.key.put())) {
    return pair;
  }
  DWORD length = 0;
  // The first call, without a buffer, only asks for the blob's size; the second fills it.
  CryptExportKey(pair.key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &length);
  pair.blob.resize(length);
  CryptExportKey(pair.key.get(), 0, PUBLICKEYBLOB, 0, pair.blob.data(), &length);
  return pair;
}

// The result ends at the first NUL in the buffer, which starts zeroed.
std::string EncodedMessage(const TransactionRequest& request) {
  std::array<char, kMessageBufferSize> buffer{};
  EncodeRequest(request, buffer);
  return buffer.data();
}

// An approval for a type-2 request; its LRC is not zero.
std::string ReplyText() {
  // The literals are split after each separator because a hex escape takes in every hex digit that
  // follows: "\x1C" joined to "0" or "Approved" in one literal would be read as a longer escape.
  std::string text =
      "\x02T\x1C"
      "0\x1C"
      "Approved\x1C"
      "12345\x1C"
      "7\x1C"
      "first\x1C"
      "second\x1CT\x03";
  // Computed over the text up to and including ETX, before it is appended itself.
  text += static_cast<char>(ComputeLRC(text));
  return text;
}

// Direction 1 makes the hex cipher text and 0 turns it back into plain text. The result ends at
// the first NUL.
std::string CipherText(std::string_view text, std::string_view key, int32_t direction) {
  std::array<char, kTextCipherBufferSize> out{};
  TextCipher(text, key, direction, out);
  return out.data();
}

// Two digits make one byte, so "4A6F" gives 0x4A, 0x6F; a single digit left at the end is dropped.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Serves one connection on a thread of its own. The script and key are held by reference and must
// outlive the server.
class MiniServer {
 public:
  // Binding and listening are done here, not on the thread, so the port is known and a client can
  // connect as soon as the constructor returns. The address leaves the port zero, so the system
  // picks a free one.
  MiniServer(const Script& script, const KeyPair& key) : script_(script), key_(key) {
    listener_.reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    int length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // port() then stays 0 and no thread is started, which Transact checks for.
      listener_.reset();
      return;
    }
    port_ = ntohs(address.sin_port);
    // The thread gets its own copy of the handle, because the destructor resets listener_ while
    // the thread may still be in accept.
    thread_ = std::thread([this, listening = listener_.get()] { Serve(listening); });
  }
  // Closing the listener wakes a server that was never called.
  ~MiniServer() {
    listener_.reset();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  // Waits for the server to finish; then seen() is complete.
  const Seen& seen() {
    // The join also makes the thread's writes to seen_ visible here, so no lock is needed. The
    // listener is still open, so a client must have connected or this waits on.
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  // Each return closes the connection through its owner; that is how the scripted early closes are
  // made.
  void Serve(SOCKET listening) {
    const platform::UniqueSocket connection(accept(listening, nullptr, nullptr));
    if (!connection) return;
    const BOOL noDelay = TRUE;  // every send its own segment
    setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);

    seen_.keyRequest = Receive(
        connection.get(), [](const std::string& in) { return in.size() < kWireKeyRequest.size(); });
    const std::string_view blob(reinterpret_cast<const char*>(key_.blob.data()), key_.blob.size());
    SendInPieces(connection.get(), blob.substr(0, script_.keyBytes), script_.keyCuts);
    if (script_.keyBytes < blob.size()) return;

    // ETX is neither a hex digit nor "&", so the first one met ends the envelope.
    seen_.envelope = Receive(connection.get(),
                             [](const std::string& in) { return in.empty() || in.back() != kETX; });
    const std::size_t ampersand = seen_.envelope.find('&');
    if (ampersand == std::string::npos || !key_.key) return;

    std::vector<uint8_t> rsaPart = FromHex(std::string_view(seen_.envelope).substr(0, ampersand));
    // Decryption works in place: length goes in as the cipher text's size and comes out as the
    // plain text's.
    uint32_t length = static_cast<uint32_t>(rsaPart.size());
    if (Ktnlink().rsaDecrypt(rsaPart.data(), 0, key_.key.get(), &length) != 1) return;
    seen_.sessionKey.assign(rsaPart.begin(), rsaPart.begin() + length);
    // The 2 taken off are the "&" and the ETX. With a 2048-bit key the envelope has 642 characters
    // and "&" is at 512, which leaves 642 - 512 - 2 = 128.
    const std::string_view messagePart =
        std::string_view(seen_.envelope)
            .substr(ampersand + 1, seen_.envelope.size() - ampersand - 2);
    seen_.message = CipherText(messagePart, seen_.sessionKey, 0);

    const std::string reply = CipherText(ReplyText(), seen_.sessionKey, 1);
    SendInPieces(connection.get(), std::string_view(reply).substr(0, script_.replyBytes),
                 script_.replyCuts);
    if (script_.replyBytes < reply.size()) return;

    if (script_.holdOpen) {
      // Held until the client closes, or for at most 10 s.
      const DWORD timeout = 10000;
      setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                 sizeof timeout);
      char byte;
      // recv gives 0 only for an orderly close; a timeout or a reset gives an error and leaves
      // this false.
      seen_.clientClosed = recv(connection.get(), &byte, 1, 0) == 0;
    }
  }

  // Reading byte by byte never takes anything beyond the end that needsMore recognises. If the
  // client closes first, what came so far is returned.
  template <typename NeedsMore>
  static std::string Receive(SOCKET connection, NeedsMore needsMore) {
    std::string in;
    char byte;
    while (needsMore(in) && recv(connection, &byte, 1, 0) == 1) in += byte;
    return in;
  }

  static void SendInPieces(SOCKET connection, std::string_view bytes,
                           const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      send(connection, bytes.data() + from, static_cast<int>(cut - from), 0);
      from = cut;
      // The pause gives the client time to take in one piece before the next arrives, so that its
      // reads really see the cuts.
      Sleep(100);
    }
    send(connection, bytes.data() + from, static_cast<int>(bytes.size() - from), 0);
  }

  const Script& script_;
  const KeyPair& key_;
  platform::UniqueSocket listener_;
  int port_ = 0;
  std::thread thread_;
  Seen seen_;
};

struct Outcome {
  uint8_t result = 0;
  TransactionResponse response{};
  Seen seen;
};

// The call blocks this thread while the server's thread answers. What was seen is copied out after
// the join, since the server ends with this function.
Outcome Transact(const Script& script, const KeyPair& key) {
  Outcome outcome;
  MiniServer server(script, key);
  EXPECT_NE(server.port(), 0);
  const TransactionRequest request = test::WorkedExampleRequest();
  outcome.result =
      Ktnlink().makeTransaction("127.0.0.1", server.port(), &request, &outcome.response);
  outcome.seen = server.seen();
  return outcome;
}

// Braces around groups of 8, 4, 4, 4 and 12 upper-case hex digits: 2 + 32 + 4 hyphens = 38
// characters, with the hyphens at 9, 14, 19 and 24.
bool IsSessionKeyText(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    const char c = text[i];
    if (hyphen ? c != '-'
               : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

class Exchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // MiniServer opens sockets in this process itself, so Winsock must be started before the first
    // test.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  void SetUp() override {
    ASSERT_TRUE(Ktnlink().complete()) << "ktnlink.dll or its exports";
    ASSERT_EQ(Ktnlink().tranInit(), 1);
  }
};

// The values are those written in ReplyText; the two must change together.
void ExpectApproved(const Outcome& o) {
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.response.resultCode, 0);
  EXPECT_STREQ(o.response.message, "Approved");
  EXPECT_EQ(o.response.balance, 12345);
  EXPECT_EQ(o.response.replyNumber, 7);
  EXPECT_STREQ(o.response.replyText1, "first");
  EXPECT_STREQ(o.response.replyText2, "second");
  EXPECT_EQ(o.response.replyFlag, 1);
}

TEST_F(Exchange, EveryByteOfTheClientsSideForEachKeyLength) {
  struct Case {
    ServerKey key;
    std::size_t modulusLength;
  };
  for (const Case& c : {Case{ServerKey::kBits1024, 128}, Case{ServerKey::kGenerated2048, 256},
                        Case{ServerKey::kBits4096, 512}}) {
    SCOPED_TRACE(c.modulusLength * 8);
    const KeyPair key = MakeKeyPair(c.key);
    ASSERT_FALSE(key.blob.empty());
    const Script script{.what = "in one piece", .key = c.key};
    const Outcome o = Transact(script, key);
    ExpectApproved(o);

    EXPECT_EQ(o.seen.keyRequest, kWireKeyRequest);
    // Hex RSA part, "&", message part, ETX; no NUL.
    const std::string message = EncodedMessage(test::WorkedExampleRequest());
    ASSERT_EQ(message.size(), 56u);
    // Two hex digits for each modulus byte, "&", 128 characters for the 56-byte message, and ETX;
    // for 1024 bits, 256 + 1 + 128 + 1 = 386.
    ASSERT_EQ(o.seen.envelope.size(), 2 * c.modulusLength + 1 + 128 + 1);
    EXPECT_EQ(o.seen.envelope.find('\0'), std::string::npos);
    EXPECT_EQ(o.seen.envelope.find_first_not_of("0123456789ABCDEF"), 2 * c.modulusLength);
    EXPECT_EQ(o.seen.envelope[2 * c.modulusLength], '&');
    EXPECT_TRUE(IsSessionKeyText(o.seen.sessionKey)) << o.seen.sessionKey;
    EXPECT_EQ(o.seen.message, message);
    if (c.modulusLength == 128) {
      EXPECT_EQ(o.seen.envelope.size(), 386u);
    }
  }
}

TEST_F(Exchange, TwoTransactionsUseTwoSessionKeys) {
  const KeyPair key = MakeKeyPair(ServerKey::kGenerated2048);
  const Script script{.what = "in one piece"};
  const Outcome first = Transact(script, key);
  const Outcome second = Transact(script, key);
  ExpectApproved(first);
  ExpectApproved(second);
  EXPECT_NE(first.seen.sessionKey, second.seen.sessionKey);
}

TEST_F(Exchange, AnswersAreReadWholeHoweverTheyArrive) {
  const KeyPair key = MakeKeyPair(ServerKey::kGenerated2048);
  const Script scripts[] = {
      {.what = "key cut before its magic and inside its modulus", .keyCuts = {6, 150}},
      {.what = "reply cut inside a block and at a block's end", .replyCuts = {30, 64, 81}},
      {.what = "connection held open after the reply", .holdOpen = true},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.what);
    const Outcome o = Transact(script, key);
    ExpectApproved(o);
    // With holdOpen, true proves that the client closed by itself once it had the reply, within
    // the server's 10 s wait.
    EXPECT_EQ(o.seen.clientClosed, script.holdOpen);
  }
}

// No key at all and a key cut short have different codes, while a missing and a partial reply both
// fail at the LRC check.
TEST_F(Exchange, AServerThatClosesEarlyGetsTheStepsCode) {
  const KeyPair key = MakeKeyPair(ServerKey::kGenerated2048);
  struct Case {
    Script script;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {{.what = "no key", .keyBytes = 0},
       kKeyReceivingFailed.code,
       kKeyReceivingFailed.text.data()},
      {{.what = "part of the key", .keyBytes = 100},
       kKeyEncryptingFailed.code,
       kKeyEncryptingFailed.text.data()},
      {{.what = "no reply", .replyBytes = 0}, kLrcCheckFailed.code, kLrcCheckFailed.text.data()},
      {{.what = "part of the reply", .replyBytes = 70},
       kLrcCheckFailed.code,
       kLrcCheckFailed.text.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.what);
    const Outcome o = Transact(c.script, key);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.response.resultCode, c.code);
    EXPECT_STREQ(o.response.message, c.text);
    EXPECT_EQ(o.response.balance, 0);
  }
}

TEST_F(Exchange, KeyTooLongForTheEnvelopeIsRefused) {
  const KeyPair key = MakeKeyPair(ServerKey::kTooLong8192);
  const Script script{.what = "8192-bit key", .key = ServerKey::kTooLong8192};
  const Outcome o = Transact(script, key);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.response.resultCode, kKeyEncryptingFailed.code);
  EXPECT_STREQ(o.response.message, kKeyEncryptingFailed.text.data());
  // The server sent the whole blob and was waiting for an envelope; the client must close without
  // sending one, which is also what lets the server finish.
  EXPECT_TRUE(o.seen.envelope.empty());
}

}  // namespace
}  // namespace ktn
