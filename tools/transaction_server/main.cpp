// transaction_server: plays the card system's transaction server on
// 127.0.0.1, for the tests, the demo and the benchmark.
//
//   transaction_server [--port P] [--accounts FILE] [--key-bits 1024|2048]
//                      [--max-connections N] [--stop-on-eof]
//   transaction_server --stop [--port P]
//
// Each connection is one transaction: the key request, the server's public
// key (a PUBLICKEYBLOB), the envelope (the session key under RSA, "&", the
// request under the text cipher, ETX) and the reply under the session key,
// as hex. A connection that begins with "CTL " carries one control command
// instead (see HandleControl): it sets what the next transaction does, so
// that one server runs a whole table of test cases. One line per
// connection goes to stdout; card IDs appear there masked.
//
// The server stops on "CTL quit", on a "quit" line on stdin, on Ctrl-C,
// after --max-connections transactions, and with --stop-on-eof when stdin
// ends (so a test's server ends with the test).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ktnlink/interface.h"
#include "ktnlink/platform_handles.h"
#include "ktnlink/request_message.h"
#include "ktnlink/text_cipher.h"
#include "tools/transaction_server/kernel_handle.h"
#include "tools/transaction_server/server_codec.h"

namespace ktn::sim {
namespace {

constexpr std::string_view kKeyRequest{"GET-RSA-KEY\x03\x00", 13};
constexpr std::string_view kControlPrefix = "CTL ";
constexpr std::size_t kControlLineLimit = 64 * 1024;
constexpr std::size_t kEnvelopeLimit = 16 * 1024;
constexpr std::size_t kKeyBlobCapacity = 2048;
constexpr int kReceiveTimeoutMs = 10000;
constexpr int kDrainTimeoutMs = 2000;
constexpr int kSplitPauseMs = 150;

std::atomic<bool> g_stop{false};

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- options

struct Options {
  uint16_t port = static_cast<uint16_t>(kDefaultServerPort);
  std::string accountsFile;
  int keyBits = 2048;
  long maxConnections = 0;  // 0: no limit
  bool stopOnEof = false;
  bool stopServer = false;
};

bool ParseLong(std::string_view text, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    long number = 0;
    if (arg == "--port") {
      const auto v = value();
      if (!v || !ParseLong(*v, number) || number < 0 || number > 65535) return std::nullopt;
      o.port = static_cast<uint16_t>(number);
    } else if (arg == "--accounts") {
      const auto v = value();
      if (!v) return std::nullopt;
      o.accountsFile = *v;
    } else if (arg == "--key-bits") {
      const auto v = value();
      if (!v || !ParseLong(*v, number) || (number != 1024 && number != 2048)) return std::nullopt;
      o.keyBits = static_cast<int>(number);
    } else if (arg == "--max-connections") {
      const auto v = value();
      if (!v || !ParseLong(*v, number) || number < 1) return std::nullopt;
      o.maxConnections = number;
    } else if (arg == "--stop-on-eof") {
      o.stopOnEof = true;
    } else if (arg == "--stop") {
      o.stopServer = true;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// ---------------------------------------------------------------- sockets

enum class Received { kDone, kClosed, kFailed, kTimedOut, kFull };

// Receives into bytes until done(bytes) holds, the peer closes, a call
// fails, nothing arrives for timeoutMs, or bytes holds limit bytes.
Received ReceiveUntil(SOCKET s, std::string& bytes, std::size_t limit, int timeoutMs,
                      const std::function<bool(std::string_view)>& done) {
  std::array<char, 4096> chunk;
  while (!done(bytes)) {
    if (bytes.size() >= limit) return Received::kFull;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == 0) return Received::kTimedOut;
    if (ready < 0) return Received::kFailed;
    const int room = static_cast<int>(std::min(chunk.size(), limit - bytes.size()));
    const int got = recv(s, chunk.data(), room, 0);
    if (got == 0) return Received::kClosed;
    if (got < 0) return Received::kFailed;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return Received::kDone;
}

std::string_view ReceivedName(Received r) {
  switch (r) {
    case Received::kDone:
      return "done";
    case Received::kClosed:
      return "closed";
    case Received::kFailed:
      return "failed";
    case Received::kTimedOut:
      return "timed-out";
    case Received::kFull:
      break;
  }
  return "too-long";
}

bool SendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Two sends with a pause between them, so that they arrive apart.
bool SendSplit(SOCKET s, std::string_view bytes, std::size_t at) {
  at = std::min(at, bytes.size());
  if (!SendAll(s, bytes.substr(0, at))) return false;
  Sleep(kSplitPauseMs);
  return SendAll(s, bytes.substr(at));
}

// Waits until the peer closes (true) or timeoutMs pass (false), reading and
// dropping whatever it still sends.
bool WaitForPeerClose(SOCKET s, int timeoutMs) {
  std::string ignored;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    ignored.clear();
    const Received r =
        ReceiveUntil(s, ignored, 4096, static_cast<int>(std::min<long long>(left, 250)),
                     [](std::string_view) { return false; });
    if (r == Received::kClosed || r == Received::kFailed) return true;
  }
}

// Closes with a reset (SO_LINGER 0) instead of an orderly close.
void ResetConnection(UniqueSocket& s) {
  linger hard{1, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  s.reset();
}

// ---------------------------------------------------------------- keys

struct ServerKey {
  int bits = 0;
  std::string blob;
  UniqueCryptProvider provider;  // declared first: released after the key
  UniqueCryptKey key;
};

// The library's own key generator: a 2048-bit pair in the default container.
bool MakeLibraryKey(ServerKey& out) {
  std::array<uint8_t, kKeyBlobCapacity> blob{};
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

// A 1024-bit pair of the server's own, in a context without a container.
bool MakeShortKey(ServerKey& out) {
  if (!CryptAcquireContextA(out.provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT)) {
    return false;
  }
  if (!CryptGenKey(out.provider.get(), AT_KEYEXCHANGE, 0x04000000 | CRYPT_EXPORTABLE,
                   out.key.put())) {
    return false;
  }
  DWORD length = 0;
  if (!CryptExportKey(out.key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &length)) return false;
  std::vector<BYTE> blob(length);
  if (!CryptExportKey(out.key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &length)) return false;
  out.blob.assign(reinterpret_cast<const char*>(blob.data()), length);
  out.bits = 1024;
  return true;
}

// ---------------------------------------------------------------- plans

// What the next transaction does besides answering.
enum class Fault {
  kNone,
  kCloseAfterKeyRequest,  // no key: the connection closes
  kGarbageKey,            // 276 bytes that are no key blob
  kTruncatedKey,          // the first `length` bytes of the blob, then close
  kSplitKey,              // the key in two sends, apart
  kResetAfterKey,         // the key, then a reset before the envelope
  kCloseAfterEnvelope,    // the envelope read, no reply, orderly close
  kResetAfterEnvelope,    // the envelope read, then a reset
  kBadLrc,                // a reply with a wrong LRC
  kZeroLrc,               // a reply with the LRC 0x00
  kSplitReply,            // the reply in two sends, apart
  kHoldOpen,              // the reply, then the connection stays open
};

constexpr std::pair<std::string_view, Fault> kFaults[] = {
    {"none", Fault::kNone},
    {"close-after-key-request", Fault::kCloseAfterKeyRequest},
    {"garbage-key", Fault::kGarbageKey},
    {"truncated-key", Fault::kTruncatedKey},
    {"split-key", Fault::kSplitKey},
    {"reset-after-key", Fault::kResetAfterKey},
    {"close-after-envelope", Fault::kCloseAfterEnvelope},
    {"reset-after-envelope", Fault::kResetAfterEnvelope},
    {"bad-lrc", Fault::kBadLrc},
    {"zero-lrc", Fault::kZeroLrc},
    {"split-reply", Fault::kSplitReply},
    {"hold-open", Fault::kHoldOpen},
};

std::string_view FaultName(Fault fault) {
  for (const auto& [name, f] : kFaults) {
    if (f == fault) return name;
  }
  return "none";
}

struct Plan {
  Fault fault = Fault::kNone;
  std::size_t at = 0;  // split point or truncated length; 0: the fault's default
  int delayMs = 0;     // before the reply
  int keyDelayMs = 0;  // before the key
  int keyBits = 0;     // 0: the server's default key
  int holdMs = 20000;  // hold-open: how long at most
  bool echo = false;   // the reply carries the decoded request
  std::map<std::string, std::string, std::less<>> reply;  // fields replaced
};

constexpr std::string_view kReplyFieldNames[] = {"status",  "code",   "row4",  "row5",  "message",
                                                 "balance", "number", "text1", "text2", "flag"};

std::string* ReplyField(ReplyFields& f, std::string_view name) {
  if (name == "status") return &f.status;
  if (name == "code") return &f.code;
  if (name == "row4") return &f.row4;
  if (name == "row5") return &f.row5;
  if (name == "message") return &f.message;
  if (name == "balance") return &f.balance;
  if (name == "number") return &f.number;
  if (name == "text1") return &f.text1;
  if (name == "text2") return &f.text2;
  if (name == "flag") return &f.flag;
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XX" stands for the byte XX, so that values can hold blanks and controls.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// "key=value key=value ...": fault=NAME at=N delay=MS keydelay=MS
// keybits=1024|2048 hold=MS echo=1, and any reply field by name.
std::string ParsePlan(std::string_view words, Plan& plan) {
  while (!words.empty()) {
    const std::size_t blank = words.find(' ');
    const std::string_view word = words.substr(0, blank);
    words.remove_prefix(blank == std::string_view::npos ? words.size() : blank + 1);
    if (word.empty()) continue;
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) return "want key=value: " + std::string(word);
    const std::string_view key = word.substr(0, eq);
    const std::optional<std::string> value = PercentDecode(word.substr(eq + 1));
    if (!value) return "bad %XX in " + std::string(key);
    long number = 0;
    const bool isNumber = ParseLong(*value, number) && number >= 0;
    if (key == "fault") {
      bool known = false;
      for (const auto& [name, f] : kFaults) {
        if (name == *value) {
          plan.fault = f;
          known = true;
        }
      }
      if (!known) return "unknown fault " + *value;
    } else if (key == "at" && isNumber) {
      plan.at = static_cast<std::size_t>(number);
    } else if (key == "delay" && isNumber) {
      plan.delayMs = static_cast<int>(number);
    } else if (key == "keydelay" && isNumber) {
      plan.keyDelayMs = static_cast<int>(number);
    } else if (key == "hold" && isNumber) {
      plan.holdMs = static_cast<int>(number);
    } else if (key == "keybits" && (number == 1024 || number == 2048)) {
      plan.keyBits = static_cast<int>(number);
    } else if (key == "echo" && isNumber) {
      plan.echo = number != 0;
    } else if (std::find(std::begin(kReplyFieldNames), std::end(kReplyFieldNames), key) !=
               std::end(kReplyFieldNames)) {
      plan.reply[std::string(key)] = *value;
    } else {
      return "bad setting " + std::string(word);
    }
  }
  return {};
}

// ---------------------------------------------------------------- server

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", digits upper case.
bool IsGuidText(std::string_view text) {
  constexpr std::string_view kForm = "{........-....-....-....-............}";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] == '.') {
      if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'))) {
        return false;
      }
    } else if (text[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

class Server {
 public:
  explicit Server(Options options) : options_(std::move(options)) {}

  int Run();

 private:
  bool LoadAccounts();
  bool SaveAccounts();
  ServerKey* KeyFor(int bits);
  void Serve(UniqueSocket connection);
  void HandleControl(SOCKET s, std::string line);
  void HandleTransaction(UniqueSocket& s, std::string keyRequest, std::string& log);
  std::string Answer(const std::string& request, const Plan& plan, int& requestType,
                     std::string& log);

  Options options_;
  AccountBook book_;
  std::map<int, ServerKey> keys_;
  std::deque<Plan> plans_;
  std::unordered_set<std::size_t> sessionKeys_;  // hashes only: keys stay secret
  long transactions_ = 0;
  int32_t transactionNumber_ = 0;
};

bool Server::LoadAccounts() {
  if (options_.accountsFile.empty()) {
    book_ = AccountBook::Defaults();
    Print("accounts: " + std::to_string(book_.size()) + " built in");
    return true;
  }
  UniqueKernelHandle file(CreateFileA(options_.accountsFile.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    book_ = AccountBook::Defaults();
    Print("accounts: " + std::to_string(book_.size()) + " built in, new file " +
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
  Print("accounts: " + std::to_string(book_.size()) + " from " + options_.accountsFile);
  return true;
}

// Writes a temporary file beside the accounts file and renames it over
// the old one, so that the file is always either the old or the new book.
bool Server::SaveAccounts() {
  if (options_.accountsFile.empty()) return true;
  const std::string temporary = options_.accountsFile + ".tmp";
  const std::string text = book_.Format();
  {
    UniqueKernelHandle file(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      file.release();
      return false;
    }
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
  if (const auto it = keys_.find(bits); it != keys_.end()) return &it->second;
  ServerKey key;
  const bool made = bits == 2048 ? MakeLibraryKey(key) : MakeShortKey(key);
  if (!made) return nullptr;
  return &keys_.emplace(bits, std::move(key)).first->second;
}

int Server::Run() {
  if (!LoadAccounts()) return 2;
  if (KeyFor(options_.keyBits) == nullptr) {
    std::fprintf(stderr, "transaction_server: no %d-bit RSA key\n", options_.keyBits);
    return 2;
  }

  UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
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
  Print("listening on 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " key " +
        std::to_string(options_.keyBits) + " bits");

  while (!g_stop.load()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener.get(), &readable);
    timeval wait{0, 200 * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready <= 0) continue;
    UniqueSocket connection(accept(listener.get(), nullptr, nullptr));
    if (!connection) continue;
    Serve(std::move(connection));
    if (options_.maxConnections > 0 && transactions_ >= options_.maxConnections) g_stop = true;
  }
  Print("stopped after " + std::to_string(transactions_) + " transactions");
  return 0;
}

void Server::Serve(UniqueSocket connection) {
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

  ++transactions_;
  std::string log = "txn " + std::to_string(transactions_);
  if (r != Received::kDone && head.empty()) {
    Print(log + " keyreq=" + std::string(ReceivedName(r)));
    return;
  }
  HandleTransaction(connection, std::move(head), log);
  Print(log);
}

void Server::HandleControl(SOCKET s, std::string line) {
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  const std::string_view command = std::string_view(line).substr(0, line.find(' '));
  const std::string_view rest =
      line.size() > command.size() ? std::string_view(line).substr(command.size() + 1) : "";
  std::string answer = "OK";
  if (command == "next") {
    Plan plan;
    if (const std::string error = ParsePlan(rest, plan); !error.empty()) {
      answer = "ERR " + error;
    } else if (plan.keyBits != 0 && KeyFor(plan.keyBits) == nullptr) {
      answer = "ERR no key of " + std::to_string(plan.keyBits) + " bits";
    } else {
      plans_.push_back(std::move(plan));
    }
  } else if (command == "clear") {
    plans_.clear();
  } else if (command == "ping") {
    answer = "OK transactions=" + std::to_string(transactions_);
  } else if (command == "quit") {
    g_stop = true;
  } else {
    answer = "ERR unknown command";
  }
  Print("ctl " + EscapeForLog(command) + " -> " + answer);
  SendAll(s, answer + "\n");
  shutdown(s, SD_SEND);
  WaitForPeerClose(s, kDrainTimeoutMs);
}

void Server::HandleTransaction(UniqueSocket& connection, std::string keyRequest, std::string& log) {
  const SOCKET s = connection.get();
  Plan plan;
  if (!plans_.empty()) {
    plan = std::move(plans_.front());
    plans_.pop_front();
  }
  if (plan.fault != Fault::kNone) log += " fault=" + std::string(FaultName(plan.fault));

  if (keyRequest != kKeyRequest) {
    log += " keyreq=bad:" + EscapeForLog(keyRequest);
    return;
  }
  log += " keyreq=exact";
  if (plan.fault == Fault::kCloseAfterKeyRequest) return;

  ServerKey* key = KeyFor(plan.keyBits != 0 ? plan.keyBits : options_.keyBits);
  if (key == nullptr) {
    log += " key=missing";
    return;
  }
  log += " keybits=" + std::to_string(key->bits);

  std::string keyBytes = key->blob;
  if (plan.fault == Fault::kGarbageKey) keyBytes.assign(key->blob.size(), '\xA5');
  if (plan.fault == Fault::kTruncatedKey)
    keyBytes.resize(std::min(keyBytes.size(), plan.at ? plan.at : 8));
  if (plan.keyDelayMs > 0) Sleep(static_cast<DWORD>(plan.keyDelayMs));
  const bool sent = plan.fault == Fault::kSplitKey
                        ? SendSplit(s, keyBytes, plan.at ? plan.at : keyBytes.size() / 2)
                        : SendAll(s, keyBytes);
  if (!sent) {
    log += " key=send-failed";
    return;
  }
  if (plan.fault == Fault::kTruncatedKey) return;
  if (plan.fault == Fault::kResetAfterKey) {
    // At once: the client must still be busy with the key when the reset
    // arrives. On loopback the key is in the client's queue by now.
    ResetConnection(connection);
    return;
  }

  // The envelope: hex RSA part, "&", hex message part, ETX.
  std::string envelope;
  const Received got = ReceiveUntil(s, envelope, kEnvelopeLimit, kReceiveTimeoutMs,
                                    [](std::string_view b) { return b.find(kETX) != b.npos; });
  if (got != Received::kDone) {
    log += " envelope=" + std::string(ReceivedName(got)) + ":" + std::to_string(envelope.size());
    return;
  }
  const std::size_t etx = envelope.find(kETX);
  log += " envelope=" + std::to_string(etx + 1) +
         " trailing=" + std::to_string(envelope.size() - etx - 1);
  const std::string_view body = std::string_view(envelope).substr(0, etx);
  const std::size_t amp = body.find('&');
  if (amp == std::string_view::npos) {
    log += " envelope=bad:no-&";
    return;
  }
  std::optional<std::string> rsaPart = FromHex(body.substr(0, amp));
  log += " rsa=" + std::to_string(amp / 2);
  if (!rsaPart || rsaPart->size() != static_cast<std::size_t>(key->bits / 8)) {
    log += " rsa=bad-length";
    return;
  }
  std::vector<uint8_t> data(rsaPart->begin(), rsaPart->end());
  uint32_t dataLength = static_cast<uint32_t>(data.size());
  if (RSADecrypt(data.data(), dataLength, key->key.get(), &dataLength) != 1 ||
      dataLength > data.size()) {
    log += " rsa=decrypt-failed";
    return;
  }
  const std::string sessionKey(data.begin(), data.begin() + dataLength);
  const bool fresh = sessionKeys_.insert(std::hash<std::string>{}(sessionKey)).second;
  log += std::string(" session=") + (fresh ? "fresh" : "repeated") +
         " keyform=" + (IsGuidText(sessionKey) ? "guid" : "other:" + std::to_string(dataLength));

  const std::string_view messagePart = body.substr(amp + 1);
  log += " message=" + std::to_string(messagePart.size());
  if (messagePart.size() > kMaxCipherText) {
    log += " message=too-long";
    return;
  }
  std::array<char, kTextCipherBufferSize> plain{};
  TextCipher(messagePart, sessionKey, 0, plain);
  const std::string request(plain.data());

  if (plan.fault == Fault::kCloseAfterEnvelope) return;
  if (plan.fault == Fault::kResetAfterEnvelope) {
    ResetConnection(connection);
    return;
  }

  int requestType = 1;
  std::string reply = Answer(request, plan, requestType, log);
  if (plan.fault == Fault::kBadLrc) {
    const auto lrc = static_cast<uint8_t>(reply.back());
    reply.back() = static_cast<char>((lrc ^ 0x01) != 0 ? lrc ^ 0x01 : lrc ^ 0x02);
  }
  if (plan.fault == Fault::kZeroLrc) reply.back() = '\0';
  if (reply.size() > kMaxPlainText) {
    log += " reply=too-long";
    return;
  }

  // The text cipher fills the last block with zero bytes.
  std::array<char, kTextCipherBufferSize> cipher{};
  TextCipher(reply, sessionKey, 1, cipher);
  const std::string hex(cipher.data());
  if (plan.delayMs > 0) Sleep(static_cast<DWORD>(plan.delayMs));
  const bool replied = plan.fault == Fault::kSplitReply
                           ? SendSplit(s, hex, plan.at ? plan.at : 64 + 37)
                           : SendAll(s, hex);
  log += " reply=" + std::to_string(hex.size());
  if (!replied) {
    log += ":send-failed";
    return;
  }
  if (plan.fault == Fault::kHoldOpen) {
    log += WaitForPeerClose(s, plan.holdMs) ? " hold=peer-closed" : " hold=expired";
    return;
  }
  shutdown(s, SD_SEND);
  WaitForPeerClose(s, kDrainTimeoutMs);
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

// ---------------------------------------------------------------- start

BOOL WINAPI OnConsoleEvent(DWORD) {
  g_stop = true;
  return TRUE;
}

// Reads stdin for "quit"; at its end stops the server when asked to. Uses
// the raw handle, so that it holds no lock of the C runtime.
void WatchStdin(bool stopOnEof) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  std::array<char, 256> chunk;
  for (;;) {
    DWORD got = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !ReadFile(in, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) || got == 0) {
      if (stopOnEof) g_stop = true;
      return;
    }
    line.append(chunk.data(), got);
    for (std::size_t eol; (eol = line.find('\n')) != std::string::npos; line.erase(0, eol + 1)) {
      std::string_view word = std::string_view(line).substr(0, eol);
      if (word.ends_with('\r')) word.remove_suffix(1);
      if (word == "quit") {
        g_stop = true;
        return;
      }
    }
    if (line.size() > 4096) line.clear();
  }
}

// --stop: asks the server on the port to quit.
int StopServer(uint16_t port) {
  UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "transaction_server: no server on 127.0.0.1:%u (%d)\n", port,
                 WSAGetLastError());
    return 1;
  }
  std::string answer;
  if (!SendAll(s.get(), "CTL quit\n") ||
      ReceiveUntil(s.get(), answer, 256, kReceiveTimeoutMs,
                   [](std::string_view b) { return b.find('\n') != b.npos; }) != Received::kDone) {
    std::fprintf(stderr, "transaction_server: no answer from 127.0.0.1:%u\n", port);
    return 1;
  }
  Print("stop: " + answer.substr(0, answer.find('\n')));
  return answer.starts_with("OK") ? 0 : 1;
}

}  // namespace
}  // namespace ktn::sim

int main(int argc, char** argv) {
  using namespace ktn::sim;
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: transaction_server [--port P] [--accounts FILE] [--key-bits 1024|2048]\n"
                 "                          [--max-connections N] [--stop-on-eof]\n"
                 "       transaction_server --stop [--port P]\n"
                 "--port 0 picks a free port; the first line printed names it.\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "transaction_server: WSAStartup failed\n");
    return 2;
  }
  if (options->stopServer) return StopServer(options->port);

  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  std::thread(WatchStdin, options->stopOnEof).detach();
  const int status = Server(*options).Run();
  WSACleanup();
  return status;
}
