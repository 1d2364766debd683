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
#include <cstdio>
#include <span>
#include <string_view>

#include "ktnlink/failure.h"
#include "ktnlink/framing.h"
#include "ktnlink/reply_message.h"
#include "ktnlink/rsa_keys.h"
#include "ktnlink/text_cipher.h"

namespace ktn {
namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case digits.
constexpr std::size_t kSessionKeyTextLength = 38;

// The session key buffer receives the RSA part in place: room for the
// largest one the envelope is built for (a 4096-bit server key).
constexpr std::size_t kSessionKeyBufferSize = kMaxRsaPartLength;

// A zero-filled buffer for key material, wiped before it is released.
template <typename T, std::size_t N>
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { SecureZeroMemory(bytes_.data(), sizeof bytes_); }

  std::span<T, N> span() noexcept { return bytes_; }
  T* data() noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }

 private:
  std::array<T, N> bytes_{};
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

// A socket connected to serverAddress (dotted IPv4) and the low 16 bits of
// port, or an empty one with errorNumber set. A socket that was made but
// did not connect is closed after its error number has been read.
platform::UniqueSocket ConnectToServer(const char* serverAddress, int32_t port, int& errorNumber) {
  platform::UniqueSocket connection(socket(AF_INET, SOCK_STREAM, 0));
  if (!connection) {
    errorNumber = WSAGetLastError();
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port & 0xFFFF));
  address.sin_addr.s_addr = inet_addr(serverAddress);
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

// Sends the key request and receives the server's key for as long as it is
// the unfinished start of a public-key blob. The number of bytes received;
// 0 when a call failed or the server closed before sending any.
uint32_t RequestServerKey(SOCKET connection, std::span<uint8_t, kServerKeyCapacity> key) {
  int errorNumber = 0;  // not reported: the step's message has no number
  if (!SendAll(connection, kKeyRequest, errorNumber)) return 0;
  std::size_t received = 0;
  do {
    const int count = recv(connection, reinterpret_cast<char*>(key.data()) + received,
                           static_cast<int>(key.size() - received), 0);
    if (count == SOCKET_ERROR) return 0;
    if (count == 0) break;
    received += static_cast<std::size_t>(count);
  } while (KeyBlobNeedsMore(key.first(received)));
  return static_cast<uint32_t>(received);
}

// Receives the reply into the zero-filled buffer until it is whole, the
// server closes or kReplyCapacity bytes are in; the byte after them stays
// NUL. False when a receive call failed, with errorNumber set.
bool ReceiveReply(SOCKET connection, std::span<char, kReplyCapacity + 1> reply,
                  std::string_view keyText, int& errorNumber) {
  std::size_t received = 0;
  do {
    const int count =
        recv(connection, reply.data() + received, static_cast<int>(kReplyCapacity - received), 0);
    if (count == SOCKET_ERROR) {
      errorNumber = WSAGetLastError();
      return false;
    }
    if (count == 0) break;
    received += static_cast<std::size_t>(count);
  } while (ReplyNeedsMore({reply.data(), received}, keyText));
  return true;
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
  SecureZeroMemory(&guid, sizeof guid);
  WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, reinterpret_cast<char*>(buffer.data()),
                      static_cast<int>(buffer.size() - 1), nullptr, nullptr);
  return std::find(buffer.begin(), buffer.end(), 0) - buffer.begin() == kSessionKeyTextLength;
}

}  // namespace

bool RunExchange(const char* serverAddress, int32_t port, uint16_t requestType, const char* message,
                 TransactionResponse& response) {
  int errorNumber = 0;

  // 1. A connection of this transaction's own.
  const platform::UniqueSocket connection = ConnectToServer(serverAddress, port, errorNumber);
  if (!connection) return Fail(response, kConnectionError, errorNumber);

  // 2, 3. The server's public key.
  std::array<uint8_t, kServerKeyCapacity> serverKey{};
  const uint32_t serverKeyLength = RequestServerKey(connection.get(), serverKey);
  if (serverKeyLength == 0) return Fail(response, kKeyReceivingFailed);

  // 4, 5. A fresh session key, its text kept aside for the text cipher.
  WipedBuffer<uint8_t, kSessionKeyBufferSize> sessionKey;
  WipedBuffer<char, kSessionKeyTextLength + 1> keyTextBuffer;
  if (!MakeSessionKey(sessionKey.span())) {
    return Fail(response, kKeyEncryptingFailed);
  }
  std::copy_n(sessionKey.data(), kSessionKeyTextLength, keyTextBuffer.data());
  const std::string_view keyText(keyTextBuffer.data(), kSessionKeyTextLength);

  // 6. The RSA part: the session key text under the server's key, in place.
  // The platform is told of no more room than the buffer has, so a key too
  // long for the envelope fails here.
  uint32_t rsaLength = kSessionKeyTextLength;
  if (!RsaEncryptUsingKey(sessionKey.data(), serverKey.data(), serverKeyLength, &rsaLength,
                          sessionKey.size()) ||
      rsaLength > sessionKey.size()) {
    return Fail(response, kKeyEncryptingFailed);
  }

  // 7 to 9. The envelope: hex RSA part, "&", the message under the text
  // cipher, ETX; sent whole.
  std::array<char, kTextCipherBufferSize> messagePart{};
  TextCipher(message, keyText, 1, messagePart);
  std::array<char, kEnvelopeCapacity> envelope{};
  const std::size_t envelopeLength =
      BuildEnvelope(sessionKey.span().first(rsaLength), TextIn(messagePart), envelope);
  if (envelopeLength == 0) return Fail(response, kKeyEncryptingFailed);
  if (!SendAll(connection.get(), {envelope.data(), envelopeLength}, errorNumber)) {
    return Fail(response, kSendingFailed, errorNumber);
  }

  // 10. The reply, whole. The byte beyond what is received keeps it a text.
  std::array<char, kReplyCapacity + 1> reply{};
  if (!ReceiveReply(connection.get(), reply, keyText, errorNumber)) {
    return Fail(response, kReceivingFailed, errorNumber);
  }

  // 11. Decrypted in place, then its LRC checked.
  TextCipher(TextIn(reply), keyText, 0, std::span(reply).first<kTextCipherBufferSize>());
  const std::string_view replyText = TextIn(reply);
  if (!ReplyPassesCheck(replyText)) return Fail(response, kLrcCheckFailed);

  // 12, 13. Its fields into the response; the approval flag is the result.
  return ParseReply(replyText, requestType, response);
}

}  // namespace ktn
