// The secure exchange, step by step: each step either leads to the next or
// ends the call with its result code. The transport below is a thin layer
// over Winsock; what the bytes mean is the codecs' business (framing, text
// cipher, reply check and parse). Everything lives in this one call: the
// socket and the buffers are released on every path when it returns.
#include "ktnlink/exchange.h"

#include "common/win32_handles.h"
#include <objbase.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "ktnlink/failure.h"
#include "ktnlink/framing.h"
#include "ktnlink/last_server_key.h"
#include "ktnlink/options.h"
#include "ktnlink/reply_message.h"
#include "ktnlink/rijndael.h"
#include "ktnlink/rsa_keys.h"
#include "ktnlink/sha256.h"
#include "ktnlink/text_cipher.h"
#include "ktnlink/wipe.h"

namespace ktn {
namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case digits.
constexpr std::size_t kSessionKeyTextLength = 38;

// The session key buffer receives the RSA part in place: room for the
// largest one the envelope is built for (a 4096-bit server key).
constexpr std::size_t kSessionKeyBufferSize = kMaxRsaPartLength;

// A zero-filled buffer for key material, wiped before it is released: the
// whole of it, or once the call knows how much it filled, that much.
template <typename T, std::size_t N>
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { Wipe(bytes_.data(), used_ * sizeof(T)); }

  std::span<T, N> span() noexcept { return bytes_; }
  T* data() noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  // Nothing past the first count elements was written; at most N.
  void Holds(std::size_t count) noexcept { used_ = std::min(count, N); }

 private:
  std::array<T, N> bytes_{};
  std::size_t used_ = N;
};

// The text held in buffer: up to its first NUL, never beyond the buffer.
std::string_view TextIn(std::span<const char> buffer) {
  return {buffer.data(),
          static_cast<std::size_t>(std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin())};
}

// Ends the call with one of the library's failures.
bool Fail(TransactionResponse& response, const Failure& failure, int errorNumber = 0) {
  SetFailure(response, failure, errorNumber);
  return false;
}

// --- Transport ---------------------------------------------------------

// Once an answer has begun to arrive, this long without a further byte
// ends the wait, and the answer is judged as it stands; and however the
// bytes keep coming, it must be whole this long after its first byte. The
// test build of the library (ktnlink_testlimits) shortens both; the
// shipped one is built with these.
#ifndef KTN_ANSWER_INACTIVITY_LIMIT_MS
#define KTN_ANSWER_INACTIVITY_LIMIT_MS 10000
#endif
#ifndef KTN_WHOLE_ANSWER_LIMIT_MS
#define KTN_WHOLE_ANSWER_LIMIT_MS 30000
#endif
constexpr uint32_t kAnswerInactivityLimitMs = KTN_ANSWER_INACTIVITY_LIMIT_MS;
constexpr uint32_t kWholeAnswerLimitMs = KTN_WHOLE_ANSWER_LIMIT_MS;
static_assert(kAnswerInactivityLimitMs > 0 && kAnswerInactivityLimitMs <= kWholeAnswerLimitMs);

// A wait that no limit bounds.
constexpr uint32_t kNoLimit = UINT32_MAX;

// What is left of limitMs since the tick count since: 0 once it is over.
// Tick counts wrap after 49.7 days; the unsigned difference does not mind.
uint32_t Remaining(DWORD since, uint32_t limitMs) {
  const DWORD elapsed = GetTickCount() - since;
  return elapsed >= limitMs ? 0 : limitMs - elapsed;
}

timeval Timeval(uint32_t milliseconds) {
  return {static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000 * 1000)};
}

// Connects without blocking and waits at most timeoutMs; on expiry the
// error number is WSAETIMEDOUT, as for a connect that the platform timed
// out. The socket is blocking again once connected.
bool ConnectWithin(SOCKET connection, const sockaddr_in& address, uint32_t timeoutMs,
                   int& errorNumber) {
  u_long nonBlocking = 1;
  if (ioctlsocket(connection, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    errorNumber = WSAGetLastError();
    return false;
  }
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      errorNumber = error;
      return false;
    }
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(connection, &writable);
    FD_SET(connection, &failed);
    timeval limit = Timeval(timeoutMs);
    const int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) {
      errorNumber = WSAGetLastError();
      return false;
    }
    if (ready == 0) {
      errorNumber = WSAETIMEDOUT;
      return false;
    }
    if (FD_ISSET(connection, &failed)) {
      int socketError = 0;
      int size = sizeof socketError;
      getsockopt(connection, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError), &size);
      errorNumber = socketError;
      return false;
    }
  }
  u_long blocking = 0;
  if (ioctlsocket(connection, FIONBIO, &blocking) == SOCKET_ERROR) {
    errorNumber = WSAGetLastError();
    return false;
  }
  return true;
}

// A socket connected to serverAddress (dotted IPv4) and the low 16 bits of
// port, or an empty one with errorNumber set. With a timeoutMs of 0 the
// connect takes as long as the platform gives it. A socket that was made
// but did not connect is closed after its error number has been read.
platform::UniqueSocket ConnectToServer(const char* serverAddress, int32_t port, uint32_t timeoutMs,
                                       int& errorNumber) {
  platform::UniqueSocket connection(socket(AF_INET, SOCK_STREAM, 0));
  if (!connection) {
    errorNumber = WSAGetLastError();
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port & 0xFFFF));
  address.sin_addr.s_addr = inet_addr(serverAddress);
  if (timeoutMs != 0) {
    if (!ConnectWithin(connection.get(), address, timeoutMs, errorNumber)) return {};
    return connection;
  }
  if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      SOCKET_ERROR) {
    errorNumber = WSAGetLastError();
    return {};
  }
  return connection;
}

// Sends every byte, in as many send calls as it takes.
bool SendAll(SOCKET connection, std::string_view bytes, int& errorNumber) {
  while (!bytes.empty()) {
    const int sent = send(connection, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) {
      errorNumber = WSAGetLastError();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// How the wait for one of the server's answers ended.
enum class AnswerEnd {
  kWhole,             // the reader needs no more
  kClosed,            // the server closed the connection
  kExpired,           // it had begun, then a limit ran out before it was whole
  kFirstByteTimeout,  // nothing at all came within the answer limit
  kFailed,            // a socket call failed
};

struct Answer {
  AnswerEnd end;
  int errorNumber;  // for kFailed, and WSAETIMEDOUT for kFirstByteTimeout
};

// Waits at most timeoutMs for the socket to have something to read: 1
// when it has, 0 on expiry, SOCKET_ERROR on failure.
int WaitReadable(SOCKET connection, uint32_t timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(connection, &readable);
  timeval limit = Timeval(timeoutMs);
  return select(0, &readable, nullptr, nullptr, &limit);
}

// Receives into reader until it needs no more. answerLimitMs (0: none)
// bounds the whole answer from the moment the wait begins; once its first
// byte is in, the inactivity limit bounds each gap and the whole-answer
// limit the rest of it. Without an answer limit the first byte is waited
// for as long as the platform blocks.
template <typename Reader>
Answer ReceiveAnswer(SOCKET connection, Reader& reader, uint32_t answerLimitMs) {
  const DWORD waitBegan = GetTickCount();
  DWORD firstByte = 0;
  std::array<char, 1024> segment;
  bool begun = false;
  while (reader.NeedsMore()) {
    uint32_t limit = answerLimitMs != 0 ? Remaining(waitBegan, answerLimitMs) : kNoLimit;
    if (begun) {
      limit =
          std::min({limit, kAnswerInactivityLimitMs, Remaining(firstByte, kWholeAnswerLimitMs)});
    }
    if (limit != kNoLimit) {
      const int ready = limit == 0 ? 0 : WaitReadable(connection, limit);
      if (ready == SOCKET_ERROR) return {AnswerEnd::kFailed, WSAGetLastError()};
      if (ready == 0) {
        return begun ? Answer{AnswerEnd::kExpired, 0}
                     : Answer{AnswerEnd::kFirstByteTimeout, WSAETIMEDOUT};
      }
    }
    const int count = recv(connection, segment.data(),
                           static_cast<int>(std::min(segment.size(), reader.room())), 0);
    if (count == SOCKET_ERROR) return {AnswerEnd::kFailed, WSAGetLastError()};
    if (count == 0) return {AnswerEnd::kClosed, 0};
    reader.Feed({segment.data(), static_cast<std::size_t>(count)});
    if (!begun) {
      begun = true;
      firstByte = GetTickCount();
    }
  }
  return {AnswerEnd::kWhole, 0};
}

// --- Session key -------------------------------------------------------

// Writes the text form of a new GUID into the zero-filled buffer. False
// when no GUID was made or its text is not the 38 characters expected:
// the message is then not to be sent under a predictable key.
bool MakeSessionKey(std::span<uint8_t, kSessionKeyBufferSize> buffer) {
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return false;
  WipedBuffer<wchar_t, kSessionKeyTextLength + 1> wide;
  StringFromGUID2(guid, wide.data(), static_cast<int>(wide.size()));
  Wipe(&guid, sizeof guid);
  WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, reinterpret_cast<char*>(buffer.data()),
                      static_cast<int>(buffer.size() - 1), nullptr, nullptr);
  return std::find(buffer.begin(), buffer.end(), 0) - buffer.begin() == kSessionKeyTextLength;
}

// The block cipher's key schedule holds the session key's first 32
// characters once the message is encrypted: it goes when the call ends,
// whichever way.
struct KeyScheduleWipe {
  KeyScheduleWipe() = default;
  KeyScheduleWipe(const KeyScheduleWipe&) = delete;
  KeyScheduleWipe& operator=(const KeyScheduleWipe&) = delete;
  ~KeyScheduleWipe() { rijndael::WipeKeySchedule(); }
};

}  // namespace

bool RunExchange(const char* serverAddress, int32_t port, uint16_t requestType, const char* message,
                 TransactionResponse& response) {
  const TransactionOptions& options = CurrentOptions();
  const KeyScheduleWipe wipeKeySchedule;
  int errorNumber = 0;

  // A connection of this transaction's own.
  const platform::UniqueSocket connection =
      ConnectToServer(serverAddress, port, options.connectTimeoutMs, errorNumber);
  if (!connection) return Fail(response, kConnectionError, errorNumber);

  // The server's public key: whole, able to hide a session key, and the
  // pinned one when a pin is set. Nothing else is sent before it passes.
  if (!SendAll(connection.get(), kKeyRequest, errorNumber)) {
    return Fail(response, kKeyReceivingFailed);
  }
  ServerKeyReader keyReader;
  const Answer key = ReceiveAnswer(connection.get(), keyReader, options.answerTimeoutMs);
  if (key.end == AnswerEnd::kFailed || key.end == AnswerEnd::kFirstByteTimeout ||
      keyReader.received().empty()) {
    return Fail(response, kKeyReceivingFailed);
  }
  // A whole key is on record before it is judged: KTNLastServerKey tells
  // which key a refused server sent.
  const std::span<const uint8_t> wholeKey = WholeKeyBlob(keyReader.received());
  const Sha256Digest keySha256 = Sha256(wholeKey);
  if (!wholeKey.empty()) RecordServerKey(keySha256, ServerKeyBits(wholeKey));
  const std::span<const uint8_t> serverKey = UsableServerKey(keyReader.received());
  if (serverKey.empty()) return Fail(response, kKeyEncryptingFailed);
  if (!PinsAccept(options, keySha256)) return Fail(response, kKeyEncryptingFailed);

  // A fresh session key, its text kept aside for the text cipher.
  WipedBuffer<uint8_t, kSessionKeyBufferSize> sessionKey;
  WipedBuffer<char, kSessionKeyTextLength + 1> keyTextBuffer;
  if (!MakeSessionKey(sessionKey.span())) return Fail(response, kKeyEncryptingFailed);
  std::copy_n(sessionKey.data(), kSessionKeyTextLength, keyTextBuffer.data());
  const std::string_view keyText(keyTextBuffer.data(), kSessionKeyTextLength);

  // The RSA part: the session key text under the server's key, in place,
  // in a verify-only context (no key container is opened for it). The
  // platform is told of no more room than the buffer has.
  uint32_t rsaLength = kSessionKeyTextLength;
  if (!RsaEncryptInVerifyContext(sessionKey.data(), serverKey.data(),
                                 static_cast<uint32_t>(serverKey.size()), &rsaLength,
                                 sessionKey.size()) ||
      rsaLength > sessionKey.size()) {
    return Fail(response, kKeyEncryptingFailed);
  }
  // The key text, then the RSA part over it.
  sessionKey.Holds(std::max<std::size_t>(rsaLength, kSessionKeyTextLength + 1));

  // The envelope: hex RSA part, "&", the message under the text cipher,
  // ETX; sent whole.
  WipedBuffer<char, kTextCipherBufferSize> messagePart;
  TextCipher(message, keyText, 1, messagePart.span());
  const std::string_view cipherText = TextIn(messagePart.span());
  messagePart.Holds(cipherText.size());
  WipedBuffer<char, kEnvelopeCapacity> envelope;
  const std::size_t envelopeLength =
      BuildEnvelope(sessionKey.span().first(rsaLength), cipherText, envelope.span());
  envelope.Holds(envelopeLength);
  if (envelopeLength == 0) return Fail(response, kKeyEncryptingFailed);
  if (!SendAll(connection.get(), {envelope.data(), envelopeLength}, errorNumber)) {
    return Fail(response, kSendingFailed, errorNumber);
  }

  // The reply, decrypted block by block as it arrives, then its LRC and its
  // layout checked. A reply that holds a block of the request is the
  // request sent back (request_blocks.h): no reply.
  ReplyReader reply(keyText, cipherText);
  const Answer answer = ReceiveAnswer(connection.get(), reply, options.answerTimeoutMs);
  if (answer.end == AnswerEnd::kFailed || answer.end == AnswerEnd::kFirstByteTimeout) {
    return Fail(response, kReceivingFailed, answer.errorNumber);
  }
  const std::string_view replyText = reply.Text();
  if (reply.holdsRequestBlock() || !ReplyPassesCheck(replyText) ||
      !ReplyHasLayout(replyText, requestType)) {
    return Fail(response, kLrcCheckFailed);
  }

  // Its fields into the response; the approval flag is the result.
  return ParseReply(replyText, requestType, response);
}

}  // namespace ktn
