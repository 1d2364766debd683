// The simulator's server: accounts, keys, connections, control commands
// and the steps of a transaction with its faults.
#include "tools/transaction_server/server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ktnlink/framing.h"
#include "ktnlink/request_message.h"
#include "ktnlink/server_key.h"
#include "ktnlink/sha256.h"
#include "ktnlink/text_cipher.h"
#include "common/win32_handles.h"
#include "tools/transaction_server/key_file.h"
#include "tools/transaction_server/socket_io.h"

namespace ktn::sim {
namespace {

constexpr std::string_view kControlPrefix = "CTL ";
constexpr std::size_t kControlLineLimit = 64 * 1024;
constexpr std::size_t kEnvelopeLimit = 16 * 1024;
constexpr int kReceiveTimeoutMs = 10000;
constexpr int kDrainTimeoutMs = 2000;

// The library's own key generator: a 2048-bit pair in the default container.
bool MakeLibraryKey(ServerKey& out) {
  std::array<uint8_t, kServerKeyCapacity> blob{};
  uint32_t length = 0;
  uintptr_t provider = 0;
  uintptr_t key = 0;
  if (RSAKeyGen(blob.data(), &length, &provider, &key) != 1) return false;
  out.provider.reset(provider);
  out.key.reset(key);
  if (length > blob.size()) return false;
  out.blob.assign(reinterpret_cast<const char*>(blob.data()), length);
  out.bits = 2048;
  return true;
}

// The bytes in one send, or in two apart where the fault cut them.
bool Send(SOCKET s, const Outgoing& out) {
  return out.split ? SendSplit(s, out.bytes, *out.split) : SendAll(s, out.bytes);
}

std::string Sha256HexOf(std::string_view bytes) {
  return Sha256Hex(Sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
}

// The lines of concurrent connections never interleave.
CriticalSection g_printLock;

}  // namespace

void PrintLine(const std::string& line) {
  const std::string whole = line + '\n';
  const CriticalSection::Scope hold(g_printLock);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

bool Server::LoadAccounts() {
  if (options_.accountsFile.empty()) {
    book_ = AccountBook::Defaults();
    PrintLine("accounts: " + std::to_string(book_.size()) + " built in");
    return true;
  }
  const platform::UniqueKernelHandle file =
      platform::FileHandle(CreateFileA(options_.accountsFile.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    book_ = AccountBook::Defaults();
    PrintLine("accounts: " + std::to_string(book_.size()) + " built in, new file " +
              options_.accountsFile);
    return SaveAccounts();
  }
  constexpr DWORD kLimit = 1024 * 1024;
  std::string text(kLimit, '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), text.data(), kLimit, &got, nullptr) || got == kLimit) {
    std::fprintf(stderr, "transaction_server: cannot read %s (or over 1 MiB)\n",
                 options_.accountsFile.c_str());
    return false;
  }
  text.resize(got);
  if (const std::string error = book_.Parse(text); !error.empty()) {
    std::fprintf(stderr, "transaction_server: %s: %s\n", options_.accountsFile.c_str(),
                 error.c_str());
    return false;
  }
  PrintLine("accounts: " + std::to_string(book_.size()) + " from " + options_.accountsFile);
  return true;
}

// Writes a temporary file beside the accounts file and renames it over
// the old one, so that the file is always either the old or the new book.
bool Server::SaveAccounts() {
  if (options_.accountsFile.empty()) return true;
  const std::string temporary = options_.accountsFile + ".tmp";
  const std::string text = book_.Format();
  {
    const platform::UniqueKernelHandle file =
        platform::FileHandle(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !FlushFileBuffers(file.get())) {
      return false;
    }
  }
  return MoveFileExA(temporary.c_str(), options_.accountsFile.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

ServerKey* Server::KeyFor(int bits) {
  const CriticalSection::Scope hold(keysLock_);
  if (const auto it = keys_.find(bits); it != keys_.end()) return &it->second;
  ServerKey key;
  const bool made = bits == 2048 ? MakeLibraryKey(key) : MakeKeyPair(bits, key);
  if (!made) return nullptr;
  return &keys_.emplace(bits, std::move(key)).first->second;
}

// --key FILE: the pair from the file (made first when it is missing) is
// the server's default key.
bool Server::LoadKeptKey() {
  ServerKey key;
  KeyFileOutcome outcome = KeyFileOutcome::kLoaded;
  std::string error;
  if (!LoadOrMakeKeyFile(options_.keyFile, options_.keyBits, key, outcome, error)) {
    std::fprintf(stderr, "transaction_server: %s\n", error.c_str());
    return false;
  }
  PrintLine(std::string(outcome == KeyFileOutcome::kMade ? "key: made, written to "
                                                         : "key: loaded from ") +
            options_.keyFile);
  options_.keyBits = key.bits;
  const CriticalSection::Scope hold(keysLock_);
  keys_.insert_or_assign(key.bits, std::move(key));
  return true;
}

int Server::Run() {
  if (!LoadAccounts()) return 2;
  if (!options_.keyFile.empty() && !LoadKeptKey()) return 2;
  const ServerKey* key = KeyFor(options_.keyBits);
  if (key == nullptr) {
    std::fprintf(stderr, "transaction_server: no %d-bit RSA key\n", options_.keyBits);
    return 2;
  }

  platform::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener) {
    std::fprintf(stderr, "transaction_server: socket: %d\n", WSAGetLastError());
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    std::fprintf(stderr, "transaction_server: cannot listen on 127.0.0.1:%u: %d\n", options_.port,
                 WSAGetLastError());
    return 2;
  }
  int length = sizeof address;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  PrintLine("listening on 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " key " +
            std::to_string(options_.keyBits) + " bits sha256 " + Sha256HexOf(key->blob));
  if (options_.onListening) options_.onListening(ntohs(address.sin_port));

  // A slot of the semaphore for every connection being served; the server
  // stops once it holds them all again.
  const platform::UniqueKernelHandle slots(
      CreateSemaphoreW(nullptr, kMostConnections, kMostConnections, nullptr));
  if (!slots) {
    std::fprintf(stderr, "transaction_server: CreateSemaphore: %lu\n", GetLastError());
    return 2;
  }
  bool haveSlot = false;
  while (!stop_.load()) {
    if (!haveSlot && WaitForSingleObject(slots.get(), 200) != WAIT_OBJECT_0) continue;
    haveSlot = true;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener.get(), &readable);
    timeval wait{0, 200 * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready <= 0) continue;
    platform::UniqueSocket connection(accept(listener.get(), nullptr, nullptr));
    if (!connection) continue;
    auto job = std::make_unique<Job>(Job{this, std::move(connection), slots.get()});
    const platform::UniqueKernelHandle thread(
        CreateThread(nullptr, 0, ServeThread, job.get(), 0, nullptr));
    if (!thread) continue;  // refused: the connection closes, the slot stays ours
    job.release();          // the thread's now, and it gives the slot back
    haveSlot = false;
  }
  listener.reset();
  for (long held = haveSlot ? 1 : 0; held < kMostConnections; ++held) {
    WaitForSingleObject(slots.get(), INFINITE);  // every connection ends on its own time-outs
  }
  PrintLine("stopped after " + std::to_string(transactions_.load()) + " transactions");
  return 0;
}

// One connection on a thread of its own; its slot goes back at the end.
DWORD WINAPI Server::ServeThread(void* parameter) {
  const std::unique_ptr<Job> job(static_cast<Job*>(parameter));
  job->server->Serve(std::move(job->connection));
  ReleaseSemaphore(job->slots, 1, nullptr);
  return 0;
}

void Server::Serve(platform::UniqueSocket connection) {
  const SOCKET s = connection.get();
  const BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);

  // The first bytes tell a control command from a key request.
  std::string head;
  const Received r =
      ReceiveUntil(s, head, kControlLineLimit, kReceiveTimeoutMs, [](std::string_view b) {
        if (b.size() < kControlPrefix.size()) return false;
        if (!b.starts_with(kControlPrefix)) {
          return b.size() >= kKeyRequest.size() || !kKeyRequest.starts_with(b);
        }
        return b.find('\n') != std::string_view::npos;
      });
  if (head.starts_with(kControlPrefix)) {
    HandleControl(s, head.substr(kControlPrefix.size()));
    return;
  }

  const long number = ++transactions_;
  if (options_.maxConnections > 0 && number >= options_.maxConnections) stop_ = true;
  std::string log = "txn " + std::to_string(number);
  if (r != Received::kDone && head.empty()) {
    PrintLine(log + " keyreq=" + std::string(ReceivedName(r)));
    return;
  }
  HandleTransaction(connection, std::move(head), log);
  PrintLine(log);
}

Plan Server::NextPlan() {
  const CriticalSection::Scope hold(plansLock_);
  if (plans_.empty()) return {};
  Plan plan = std::move(plans_.front());
  plans_.pop_front();
  return plan;
}

void Server::HandleControl(SOCKET s, std::string line) {
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  const std::string_view command = std::string_view(line).substr(0, line.find(' '));
  const std::string_view rest =
      line.size() > command.size() ? std::string_view(line).substr(command.size() + 1) : "";
  std::string answer = "OK";
  if ((command == "next" || command == "clear") && !options_.control) {
    answer = "ERR refused: the server was started without --control";
  } else if (command == "next") {
    Plan plan;
    if (const std::string error = ParsePlan(rest, plan); !error.empty()) {
      answer = "ERR " + error;
    } else if (plan.keyBits != 0 && KeyFor(plan.keyBits) == nullptr) {
      answer = "ERR no key of " + std::to_string(plan.keyBits) + " bits";
    } else {
      const CriticalSection::Scope hold(plansLock_);
      plans_.push_back(std::move(plan));
    }
  } else if (command == "clear") {
    const CriticalSection::Scope hold(plansLock_);
    plans_.clear();
  } else if (command == "ping") {
    answer = "OK transactions=" + std::to_string(transactions_.load());
  } else if (command == "quit") {
    stop_ = true;
  } else {
    answer = "ERR unknown command";
  }
  PrintLine("ctl " + EscapeForLog(command) + " -> " + answer);
  SendAll(s, answer + "\n");
  shutdown(s, SD_SEND);
  WaitForPeerClose(s, kDrainTimeoutMs);
}

// A transaction's steps, and its log line. The plan's fault changes the
// bytes of its phase and, where its row says so, ends the connection there.
void Server::HandleTransaction(platform::UniqueSocket& connection, std::string keyRequest,
                               std::string& log) {
  const Plan plan = NextPlan();
  const Fault& fault = *plan.fault;
  if (fault.phase != Phase::kNone) log += " fault=" + std::string(fault.name);

  if (keyRequest != kKeyRequest) {
    log += " keyreq=bad:" + EscapeForLog(keyRequest);
    return;
  }
  log += " keyreq=exact";
  if (EndsAfter(Phase::kKeyRequest, connection, plan, log)) return;

  const ServerKey* key = nullptr;
  if (!SendKey(connection.get(), plan, key, log) || EndsAfter(Phase::kKey, connection, plan, log)) {
    return;
  }

  const std::optional<std::string> envelope = ReceiveEnvelope(connection.get(), log);
  if (!envelope || key == nullptr) return;  // a key blob of the plan's: nothing to open
  std::string sessionKey;
  const std::optional<std::string> request = OpenEnvelope(*envelope, *key, sessionKey, log);
  if (!request || EndsAfter(Phase::kEnvelope, connection, plan, log)) return;

  int requestType = 1;
  Outgoing reply{Answer(*request, plan, requestType, log)};
  ApplyFault(fault, Phase::kReplyText, plan.at, reply);
  if (SendReply(connection.get(), plan, std::move(reply.bytes), sessionKey, log)) {
    End(connection, plan, log);
  }
}

// Once phase is over: true when the plan's fault ends the connection there,
// and it has been ended as the fault's row says.
bool Server::EndsAfter(Phase phase, platform::UniqueSocket& connection, const Plan& plan,
                       std::string& log) {
  if (plan.fault->phase != phase || plan.fault->then == Then::kGoOn) return false;
  End(connection, plan, log);
  return true;
}

// The connection's end as the plan's fault has it; an orderly close, once
// the client has closed, when the transaction went its whole way.
void Server::End(platform::UniqueSocket& connection, const Plan& plan, std::string& log) {
  switch (plan.fault->then) {
    case Then::kGoOn:
      shutdown(connection.get(), SD_SEND);
      WaitForPeerClose(connection.get(), kDrainTimeoutMs);
      return;
    case Then::kClose:
      return;  // the owner closes it
    case Then::kReset:
      // At once: after the key the client must still be busy with it when
      // the reset arrives. On loopback the key is in the client's queue by now.
      ResetConnection(connection);
      return;
    case Then::kHold:
      Hold(connection.get(), plan, log);
      return;
  }
}

int Server::KeyBits(const Plan& plan) const {
  return plan.keyBits != 0 ? plan.keyBits : options_.keyBits;
}

// Silence with the connection open, until the client closes or the plan's
// hold is over; the line says which, and what the client sent meanwhile.
void Server::Hold(SOCKET s, const Plan& plan, std::string& log) {
  std::size_t sent = 0;
  log += WaitForPeerClose(s, plan.holdMs, &sent) ? " hold=peer-closed" : " hold=expired";
  log += " sent=" + std::to_string(sent);
}

// The key of the plan's length, the plan's blob, or what the fault makes
// of the key. key is the pair whose public half went out; nullptr for a
// blob of the plan's. False when nothing could be sent.
bool Server::SendKey(SOCKET s, const Plan& plan, const ServerKey*& key, std::string& log) {
  std::string bytes;
  if (plan.keyBlob) {
    bytes = *plan.keyBlob;
    log += " keyblob=" + std::to_string(bytes.size()) + " keysha256=" + Sha256HexOf(bytes);
  } else {
    key = KeyFor(KeyBits(plan));
    if (key == nullptr) {
      log += " key=missing";
      return false;
    }
    log += " keybits=" + std::to_string(key->bits);
    bytes = key->blob;
  }
  Outgoing out{std::move(bytes)};
  ApplyFault(*plan.fault, Phase::kKey, plan.at, out);
  if (plan.fault->phase == Phase::kKey && plan.fault->change != nullptr) {
    log += " key=" + std::to_string(out.bytes.size());
  }
  if (plan.keyDelayMs > 0) Sleep(static_cast<DWORD>(plan.keyDelayMs));
  if (!Send(s, out)) {
    log += " key=send-failed";
    return false;
  }
  return true;
}

// Receives the envelope (hex RSA part, "&", hex message part, ETX) and gives
// it without its ETX. "envelope=none" when the client sent nothing at all.
std::optional<std::string> Server::ReceiveEnvelope(SOCKET s, std::string& log) {
  std::string envelope;
  const Received got = ReceiveUntil(s, envelope, kEnvelopeLimit, kReceiveTimeoutMs,
                                    [](std::string_view b) { return b.find(kETX) != b.npos; });
  if (got != Received::kDone) {
    log += " envelope=" +
           (envelope.empty() ? std::string("none") : "partial:" + std::to_string(envelope.size())) +
           " wait=" + std::string(ReceivedName(got));
    return std::nullopt;
  }
  const std::size_t etx = envelope.find(kETX);
  log += " envelope=" + std::to_string(etx + 1) +
         " trailing=" + std::to_string(envelope.size() - etx - 1);
  envelope.resize(etx);
  return envelope;
}

// Takes the session key from the envelope's RSA part and gives the request
// that its message part carries.
std::optional<std::string> Server::OpenEnvelope(std::string_view body, const ServerKey& key,
                                                std::string& sessionKey, std::string& log) {
  const std::size_t amp = body.find('&');
  if (amp == std::string_view::npos) {
    log += " envelope=bad:no-&";
    return std::nullopt;
  }

  // The library writes both parts in upper-case hex.
  const bool upper = std::all_of(body.begin(), body.end(), [](char c) {
    return c == '&' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
  log += upper ? " hex=upper" : " hex=other";
  const std::optional<std::string> rsaPart = FromHex(body.substr(0, amp));
  log += " rsa=" + std::to_string(amp / 2);
  if (!rsaPart || rsaPart->size() != static_cast<std::size_t>(key.bits / 8)) {
    log += " rsa=bad-length";
    return std::nullopt;
  }
  std::vector<uint8_t> data(rsaPart->begin(), rsaPart->end());
  uint32_t length = static_cast<uint32_t>(data.size());
  if (RSADecrypt(data.data(), length, key.key.get(), &length) != 1 || length > data.size()) {
    log += " rsa=decrypt-failed";
    return std::nullopt;
  }
  sessionKey.assign(data.begin(), data.begin() + length);
  SecureZeroMemory(data.data(), data.size());
  if (options_.onSessionKey) options_.onSessionKey(sessionKey);
  const bool fresh = [&] {
    const CriticalSection::Scope hold(plansLock_);
    return sessionKeys_.insert(std::hash<std::string>{}(sessionKey)).second;
  }();
  log += std::string(" session=") + (fresh ? "fresh" : "repeated") +
         " keyform=" + (IsGuidText(sessionKey) ? "guid" : "other:" + std::to_string(length));

  const std::string_view messagePart = body.substr(amp + 1);
  log += " message=" + std::to_string(messagePart.size());
  if (messagePart.size() > kMaxCipherText) {
    log += " message=too-long";
    return std::nullopt;
  }
  std::array<char, kTextCipherBufferSize> plain{};
  {
    const CriticalSection::Scope hold(cipherLock_);
    TextCipher(messagePart, sessionKey, 0, plain);
  }
  return std::string(plain.data());
}

// The reply under the session key, as hex, changed as the plan's fault
// has it. False when it could not go out.
bool Server::SendReply(SOCKET s, const Plan& plan, std::string reply, const std::string& sessionKey,
                       std::string& log) {
  if (reply.size() > kMaxPlainText) {
    log += " reply=too-long";
    return false;
  }
  // The text cipher fills the last block with zero bytes.
  std::array<char, kTextCipherBufferSize> cipher{};
  {
    const CriticalSection::Scope hold(cipherLock_);
    TextCipher(reply, sessionKey, 1, cipher);
  }
  Outgoing out{std::string(cipher.data())};
  ApplyFault(*plan.fault, Phase::kReply, plan.at, out);
  if (plan.delayMs > 0) Sleep(static_cast<DWORD>(plan.delayMs));
  const bool sent = Send(s, out);
  log += " reply=" + std::to_string(out.bytes.size());
  if (!sent) log += ":send-failed";
  return sent;
}

// The reply text for a decrypted request: the account's answer, or a
// decline when the request fails its check or its layout; then the plan's
// echo and replaced fields.
std::string Server::Answer(const std::string& request, const Plan& plan, int& requestType,
                           std::string& log) {
  const LrcState lrc = CheckRequestLrc(request);
  log += " lrc=" + std::string(LrcStateName(lrc));
  DecodedRequest decoded;
  const std::string error = DecodeRequest(request, decoded);
  ReplyFields fields;
  if (error.empty()) {
    requestType = decoded.requestType;
    log += ' ' + DescribeRequest(decoded);
  } else {
    log += " decode=" + EscapeForLog(error);
  }

  if (lrc == LrcState::kBad) {
    fields = Decline(kCheckFailed, "Message check failed.");
  } else if (!error.empty()) {
    fields = Decline(kFormatError, "Format error.");
  } else {
    // Decided, booked and written as one step: no posting is lost or booked
    // twice, and no number given twice, however many stations post at once.
    const CriticalSection::Scope hold(ledgerLock_);
    Outcome outcome = Decide(book_, decoded, ++transactionNumber_);
    fields = std::move(outcome.reply);
    if (outcome.newBalance) {
      const int32_t old = *book_.Balance(decoded.cardID);
      book_.Set(decoded.cardID, *outcome.newBalance);
      if (!SaveAccounts()) {
        book_.Set(decoded.cardID, old);
        fields = Decline(kSystemError, "Account file could not be written.");
      }
    }
  }

  if (plan.echo && error.empty()) {
    const auto echo = EchoRequest(decoded);
    fields.message = echo[0];
    fields.text1 = echo[1];
    fields.text2 = echo[2];
  }
  for (const auto& [name, value] : plan.reply) *ReplyField(fields, name) = value;

  log += " -> status=" + EscapeForLog(fields.status) + " result=" + EscapeForLog(fields.code) +
         " balance=" + EscapeForLog(fields.balance) + " number=" + EscapeForLog(fields.number) +
         " rflag=" + EscapeForLog(fields.flag);
  if (plan.echo || !plan.reply.empty()) {
    log += " text=replaced";  // the echo carries card data: never logged
  } else {
    log += " text=" + EscapeForLog(fields.message);
  }
  return BuildReplyText(std::move(fields), requestType);
}

}  // namespace ktn::sim
