// The simulator's server on 127.0.0.1: each connection is served on a
// thread of its own (at most kMostConnections at once), each a transaction
// (key request, key, envelope, reply) or a control command
// (control_plan.h). One line per connection goes to stdout, card IDs
// masked; the session keys and the echo never appear there.
//
// What the connections share has one lock each: the ledger (the accounts,
// their file and the transaction numbers, so that every posting is booked
// exactly once and numbered once), the queued plans and the keys, and the
// text cipher (its key schedule is process-wide).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ktnlink/interface.h"
#include "common/win32_handles.h"
#include "tools/transaction_server/control_plan.h"
#include "tools/transaction_server/critical_section.h"
#include "tools/transaction_server/server_codec.h"

namespace ktn::sim {

// What the command line asks for.
struct Options {
  uint16_t port = static_cast<uint16_t>(kDefaultServerPort);
  std::string accountsFile;
  int keyBits = 2048;
  // --key: the key pair kept in this file (key_file.h); its length is the
  // file's, keyBits only for a pair made because the file was missing.
  std::string keyFile;
  long maxConnections = 0;  // 0: no limit
  bool stopOnEof = false;
  bool stopServer = false;
  bool help = false;  // --help: the usage and the faults, nothing else
  // --control: the control commands that change answers (next, clear) are
  // taken; without it they are refused and logged. ping and quit always are.
  bool control = false;
  // For a test that runs the server inside its own process: told the port
  // once the server listens, and each session key as its envelope gives it,
  // so that the test can look for the key where it must not be. The tool
  // itself sets neither; nothing prints the key.
  std::function<void(uint16_t port)> onListening;
  std::function<void(std::string_view sessionKey)> onSessionKey;
};

// One line on stdout, flushed, whole however many threads print.
void PrintLine(const std::string& line);

// How many connections are served at once; the next waits for a free one.
inline constexpr long kMostConnections = 32;

// A key pair of the server and its public-key blob.
struct ServerKey {
  int bits = 0;
  std::string blob;
  platform::UniqueCryptProvider provider;  // declared first: released after the key
  platform::UniqueCryptKey key;
};

class Server {
 public:
  // Runs until stop is set (checked five times a second).
  Server(Options options, std::atomic<bool>& stop) : options_(std::move(options)), stop_(stop) {}

  // 0 after a clean stop, 2 when the server could not start.
  int Run();

 private:
  // What a connection's thread is handed: the connection and the slot it
  // gives back.
  struct Job {
    Server* server;
    platform::UniqueSocket connection;
    HANDLE slots;
  };

  bool LoadAccounts();
  bool SaveAccounts();
  ServerKey* KeyFor(int bits);
  bool LoadKeptKey();
  static DWORD WINAPI ServeThread(void* job);
  void Serve(platform::UniqueSocket connection);
  Plan NextPlan();  // the queued plan, or the plain transaction's
  void HandleControl(SOCKET s, std::string line);
  void HandleTransaction(platform::UniqueSocket& s, std::string keyRequest, std::string& log);
  bool EndsAfter(Phase phase, platform::UniqueSocket& s, const Plan& plan, std::string& log);
  void End(platform::UniqueSocket& s, const Plan& plan, std::string& log);
  int KeyBits(const Plan& plan) const;
  void Hold(SOCKET s, const Plan& plan, std::string& log);
  bool SendKey(SOCKET s, const Plan& plan, const ServerKey*& key, std::string& log);
  std::optional<std::string> ReceiveEnvelope(SOCKET s, std::string& log);
  std::optional<std::string> OpenEnvelope(std::string_view body, const ServerKey& key,
                                          std::string& sessionKey, std::string& log);
  bool SendReply(SOCKET s, const Plan& plan, std::string reply, const std::string& sessionKey,
                 std::string& log);
  std::string Answer(const std::string& request, const Plan& plan, int& requestType,
                     std::string& log);

  Options options_;
  std::atomic<bool>& stop_;
  std::atomic<long> transactions_{0};

  CriticalSection ledgerLock_;  // book_, its file, transactionNumber_
  AccountBook book_;
  int32_t transactionNumber_ = 0;

  CriticalSection keysLock_;  // keys_: a pair stays where it is once made
  std::map<int, ServerKey> keys_;

  CriticalSection plansLock_;  // plans_, sessionKeys_
  std::deque<Plan> plans_;
  std::unordered_set<std::size_t> sessionKeys_;  // hashes only: keys stay secret

  CriticalSection cipherLock_;  // the text cipher's process-wide key schedule
};

}  // namespace ktn::sim
