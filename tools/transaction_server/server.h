// The simulator's server: one connection at a time on 127.0.0.1, each a
// transaction (key request, key, envelope, reply) or a control command
// (control_plan.h). One line per connection goes to stdout, card IDs
// masked; the session keys and the echo never appear there.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ktnlink/interface.h"
#include "common/win32_handles.h"
#include "tools/transaction_server/control_plan.h"
#include "tools/transaction_server/server_codec.h"

namespace ktn::sim {

// What the command line asks for.
struct Options {
  uint16_t port = static_cast<uint16_t>(kDefaultServerPort);
  std::string accountsFile;
  int keyBits = 2048;
  long maxConnections = 0;  // 0: no limit
  bool stopOnEof = false;
  bool stopServer = false;
  // For a test that runs the server inside its own process: told the port
  // once the server listens, and each session key as its envelope gives it,
  // so that the test can look for the key where it must not be. The tool
  // itself sets neither; nothing prints the key.
  std::function<void(uint16_t port)> onListening;
  std::function<void(std::string_view sessionKey)> onSessionKey;
};

// One line on stdout, flushed.
void PrintLine(const std::string& line);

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
  bool LoadAccounts();
  bool SaveAccounts();
  ServerKey* KeyFor(int bits);
  void Serve(platform::UniqueSocket connection);
  void HandleControl(SOCKET s, std::string line);
  void HandleTransaction(platform::UniqueSocket& s, std::string keyRequest, std::string& log);
  int KeyBits(const Plan& plan) const;
  void Hold(SOCKET s, const Plan& plan, std::string& log);
  bool SendKey(SOCKET s, const Plan& plan, const ServerKey*& key, std::string& log);
  std::optional<std::string> ReceiveEnvelope(SOCKET s, std::string& log);
  std::optional<std::string> OpenEnvelope(std::string_view body, const ServerKey& key,
                                          std::string& sessionKey, std::string& log);
  void SendReply(SOCKET s, const Plan& plan, const std::string& reply,
                 const std::string& sessionKey, std::string& log);
  std::string Answer(const std::string& request, const Plan& plan, int& requestType,
                     std::string& log);

  Options options_;
  std::atomic<bool>& stop_;
  AccountBook book_;
  std::map<int, ServerKey> keys_;
  std::deque<Plan> plans_;
  std::unordered_set<std::size_t> sessionKeys_;  // hashes only: keys stay secret
  long transactions_ = 0;
  int32_t transactionNumber_ = 0;
};

}  // namespace ktn::sim
