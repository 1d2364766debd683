// ktn_bench: what one transaction through ktnlink.dll costs against the
// simulator on 127.0.0.1, beside its floor, in the same run.
//
//   ktn_bench [--pairs N (200)] [--transactions N (1000)] [--warm-up N (20)]
//   ktn_bench --stations N [--transactions M (50)] [--port P]
//
// --stations: N stations at once against one simulator (fleet.h).
//
// The floor makes the platform calls of a transaction in the library's
// order and nothing else: a fresh connection, the 13-byte key request, the
// server's key read whole, CoCreateGuid with its text, the two
// CryptAcquireContext calls, the key import, one RSA encryption, and the
// envelope of the same length, then the reply read to the server's close.
// Its message part is enciphered once, before timing, under a fixed session
// key, whose RSA part it encrypts afresh each time; it neither encodes,
// enciphers, deciphers nor parses anything. So library / floor is the cost
// of the library's own work (codecs, buffers, checks) and overhead. A
// second floor makes the same calls with one verify-only context
// (CRYPT_VERIFYCONTEXT) in place of the two on the default key container,
// as the library does: library / verify-only floor is the library's own
// cost against the cheapest reading of the same exchange.
//
// Library and the two floors alternate, round after round; then the library runs
// alone for --transactions, to show whether its time or memory grow.
#include "common/module_folder.h"
#include "common/win32_handles.h"
#include <objbase.h>
#include <psapi.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "ktnlink/framing.h"
#include "ktnlink/interface.h"
#include "ktnlink/request_message.h"
#include "ktnlink/text_cipher.h"
#include "tools/ktn_bench/fleet.h"
#include "tools/transaction_server/simulator_process.h"
#include "tools/sample_request.h"

namespace {

using Clock = std::chrono::steady_clock;
using ktn::kKeyRequest;

using platform::FindExport;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
  double median = 0;
  double mean = 0;
  double p90 = 0;
};

Summary Summarise(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  Summary s;
  s.median = samples[samples.size() / 2];
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  s.p90 = samples[samples.size() * 9 / 10];
  return s;
}

double Average(const std::vector<double>& v, std::size_t from, std::size_t count) {
  return std::accumulate(v.begin() + from, v.begin() + from + count, 0.0) / count;
}

struct Memory {
  double workingSetMiB = 0;
  double privateMiB = 0;
};

Memory ReadMemory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return {counters.WorkingSetSize / 1048576.0, counters.PagefileUsage / 1048576.0};
}

// The floor's fixed material: the envelope's message part and the session
// key text it was enciphered under.
struct FloorMaterial {
  std::string keyText;
  std::string messagePart;
};

bool ReceiveKey(SOCKET s, std::array<uint8_t, 2048>& key, std::size_t& length) {
  length = 0;
  std::size_t wanted = 20;  // the blob's header, then what it announces
  while (length < wanted) {
    const int got = recv(s, reinterpret_cast<char*>(key.data()) + length,
                         static_cast<int>(key.size() - length), 0);
    if (got <= 0) return false;
    length += static_cast<std::size_t>(got);
    if (length >= 16) {
      const uint32_t bits = ktn::ServerKeyBits(std::span(key).first(length));
      wanted = std::min<std::size_t>(ktn::kKeyBlobHeaderLength + bits / 8, key.size());
    }
  }
  return true;
}

// Where a floor transaction's time goes, summed over the runs.
struct FloorPhases {
  double keyMs = 0;     // connect, key request, the key read whole
  double cryptoMs = 0;  // GUID, contexts, import, RSA encryption
  double replyMs = 0;   // envelope out, reply in until the server closes
};

// How a floor acquires its provider context: as the description reads
// (the default key container, created first), or verify-only.
enum class FloorContext { kLiteral, kVerifyOnly };

bool AcquireFloorContext(FloorContext context, platform::UniqueCryptProvider& provider) {
  if (context == FloorContext::kVerifyOnly) {
    return CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                                CRYPT_VERIFYCONTEXT);
  }
  return CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
         CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_FULL, 0);
}

// One floor transaction; false when a platform call failed.
bool FloorTransaction(uint16_t port, const FloorMaterial& material, FloorContext context,
                      FloorPhases& phases) {
  const auto start = Clock::now();
  platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  if (send(s.get(), kKeyRequest.data(), static_cast<int>(kKeyRequest.size()), 0) !=
      static_cast<int>(kKeyRequest.size())) {
    return false;
  }
  std::array<uint8_t, 2048> key{};
  std::size_t keyLength = 0;
  if (!ReceiveKey(s.get(), key, keyLength)) return false;
  const auto keyed = Clock::now();

  GUID guid{};
  CoCreateGuid(&guid);
  std::array<wchar_t, 39> wide{};
  StringFromGUID2(guid, wide.data(), static_cast<int>(wide.size()));
  std::array<char, 256> sessionKey{};
  WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, sessionKey.data(),
                      static_cast<int>(sessionKey.size() - 1), nullptr, nullptr);
  // The session key whose message part was made beforehand.
  std::copy(material.keyText.begin(), material.keyText.end(), sessionKey.begin());

  DWORD rsaLength = static_cast<DWORD>(material.keyText.size());
  {
    platform::UniqueCryptProvider provider;
    if (!AcquireFloorContext(context, provider)) return false;
    platform::UniqueCryptKey imported;
    if (!CryptImportKey(provider.get(), key.data(), static_cast<DWORD>(keyLength), 0, 0,
                        imported.put()) ||
        !CryptEncrypt(imported.get(), 0, TRUE, 0, reinterpret_cast<BYTE*>(sessionKey.data()),
                      &rsaLength, static_cast<DWORD>(sessionKey.size()))) {
      return false;
    }
  }

  const auto encrypted = Clock::now();
  std::string envelope;
  envelope.reserve(2 * rsaLength + material.messagePart.size() + 2);
  envelope += ktn::hex::Encode({reinterpret_cast<const uint8_t*>(sessionKey.data()), rsaLength});
  envelope += '&';
  envelope += material.messagePart;
  envelope += '\x03';
  if (send(s.get(), envelope.data(), static_cast<int>(envelope.size()), 0) !=
      static_cast<int>(envelope.size())) {
    return false;
  }
  std::array<char, 4096> reply;
  std::size_t received = 0;
  for (int got; (got = recv(s.get(), reply.data(), static_cast<int>(reply.size()), 0)) > 0;) {
    received += static_cast<std::size_t>(got);
  }
  const auto end = Clock::now();
  phases.keyMs += Milliseconds(keyed - start);
  phases.cryptoMs += Milliseconds(encrypted - keyed);
  phases.replyMs += Milliseconds(end - encrypted);
  return received > 0;
}

bool ParseCount(std::string_view text, int& value) {
  return ktn::bench::ParseWhole(text, value) && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--station-worker") {
    return ktn::bench::RunStation(argc - 2, argv + 2);
  }
  int pairs = 200;
  int transactions = 0;
  int warmUp = 20;
  int stations = 0;
  int port = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    int* target = option == "--pairs"          ? &pairs
                  : option == "--transactions" ? &transactions
                  : option == "--warm-up"      ? &warmUp
                  : option == "--stations"     ? &stations
                  : option == "--port"         ? &port
                                               : nullptr;
    if (target == nullptr || i + 1 >= argc || !ParseCount(argv[i + 1], *target) || port > 65535) {
      std::fprintf(stderr,
                   "usage: ktn_bench [--pairs N] [--transactions N] [--warm-up N]\n"
                   "       ktn_bench --stations N [--transactions M] [--port P]\n");
      return 2;
    }
  }
  if (stations > 0) {
    return ktn::bench::RunFleet(
        {stations, transactions > 0 ? transactions : 50, static_cast<uint16_t>(port)});
  }
  transactions = std::max(transactions > 0 ? transactions : 1000, 200);  // two windows of 100

  platform::UniqueModule library;
  const KTNMakeTransactionFn transact = ktn::bench::LoadLibraryTransaction(library);
  if (transact == nullptr) {
    std::fprintf(stderr, "ktn_bench: ktnlink.dll not loaded from the program's folder\n");
    return 2;
  }
  ktn::sim::SimulatorProcess server;
  std::string error;
  if (!server.Start(ktn::sim::ProgramFolder() + "transaction_server.exe", "", error, 30000,
                    ktn::sim::SimulatorProcess::ControlCommands::kRefused)) {
    std::fprintf(stderr, "ktn_bench: %s\n", error.c_str());
    return 2;
  }

  const TransactionRequest request = ktn::sample::CardRequest("6036001234567890");

  FloorMaterial material;
  {
    std::array<char, ktn::kMessageBufferSize> message{};
    ktn::EncodeRequest(request, message);
    material.keyText = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
    std::array<char, ktn::kTextCipherBufferSize> part{};
    ktn::TextCipher(message.data(), material.keyText, 1, part);
    material.messagePart = part.data();
  }

  // Each run waits for the simulator's line, untimed, so that both start
  // against an idle server; the line also shows the server approved.
  const auto library1 = [&]() -> std::optional<double> {
    TransactionResponse response{};
    const auto start = Clock::now();
    const uint8_t ok = transact("127.0.0.1", server.port(), &request, &response);
    const auto end = Clock::now();
    const auto line = server.NextLine("txn ", 30000);
    if (ok != 1 || !line) return std::nullopt;
    return Milliseconds(end - start);
  };
  FloorPhases phases;
  FloorPhases verifyPhases;
  const auto floorOf = [&](FloorContext context) -> std::optional<double> {
    const auto start = Clock::now();
    const bool ok = FloorTransaction(server.port(), material, context,
                                     context == FloorContext::kLiteral ? phases : verifyPhases);
    const auto end = Clock::now();
    const auto line = server.NextLine("txn ", 30000);
    if (!ok || !line || ktn::sim::LineValue(*line, "status") != "T") return std::nullopt;
    return Milliseconds(end - start);
  };
  const auto floor1 = [&] { return floorOf(FloorContext::kLiteral); };
  const auto verifyFloor1 = [&] { return floorOf(FloorContext::kVerifyOnly); };

  for (int i = 0; i < warmUp; ++i) {
    if (!library1() || !floor1() || !verifyFloor1()) {
      std::fprintf(stderr, "ktn_bench: a warm-up transaction failed\n");
      return 1;
    }
  }
  phases = {};
  verifyPhases = {};
  std::vector<double> libraryTimes;
  std::vector<double> floorTimes;
  std::vector<double> verifyFloorTimes;
  for (int i = 0; i < pairs; ++i) {
    const auto a = library1();
    const auto b = floor1();
    const auto c = verifyFloor1();
    if (!a || !b || !c) {
      std::fprintf(stderr, "ktn_bench: transaction %d failed\n", i);
      return 1;
    }
    libraryTimes.push_back(*a);
    floorTimes.push_back(*b);
    verifyFloorTimes.push_back(*c);
  }

  const Memory memoryBefore = ReadMemory();
  std::vector<double> run;
  for (int i = 0; i < transactions; ++i) {
    const auto t = library1();
    if (!t) {
      std::fprintf(stderr, "ktn_bench: transaction %d of the run failed\n", i);
      return 1;
    }
    run.push_back(*t);
  }
  const Memory memoryAfter = ReadMemory();
  server.Stop();

  const Summary lib = Summarise(libraryTimes);
  const Summary flo = Summarise(floorTimes);
  const Summary ver = Summarise(verifyFloorTimes);
  const double first = Average(run, 0, 100);
  const double last = Average(run, run.size() - 100, 100);
  std::printf(
      "exchange: ktnlink.dll against the simulator on 127.0.0.1 (2048-bit key), "
      "%d rounds after %d warm-up\n",
      pairs, warmUp);
  std::printf("  library  median %7.3f ms  mean %7.3f ms  p90 %7.3f ms\n", lib.median, lib.mean,
              lib.p90);
  std::printf("  floor    median %7.3f ms  mean %7.3f ms  p90 %7.3f ms\n", flo.median, flo.mean,
              flo.p90);
  std::printf("  verify-only floor median %7.3f ms  mean %7.3f ms  p90 %7.3f ms\n", ver.median,
              ver.mean, ver.p90);
  for (const auto& [name, p] :
       {std::pair{"floor", phases}, std::pair{"verify-only floor", verifyPhases}}) {
    std::printf(
        "  %s's mean by phase: connect and key %.3f ms, session key and RSA %.3f ms, "
        "envelope and reply %.3f ms\n",
        name, p.keyMs / pairs, p.cryptoMs / pairs, p.replyMs / pairs);
  }
  std::printf("  library / floor: median %.3f  mean %.3f  (goal: at most 0.75)\n",
              lib.median / flo.median, lib.mean / flo.mean);
  std::printf("  library / verify-only floor: median %.3f  mean %.3f  (goal: at most 1.05)\n",
              lib.median / ver.median, lib.mean / ver.mean);
  std::printf("  %d library transactions in a row: first 100 %.3f ms, last 100 %.3f ms (x%.3f)\n",
              transactions, first, last, last / first);
  std::printf("  working set %.2f MiB -> %.2f MiB, private bytes %.2f MiB -> %.2f MiB\n",
              memoryBefore.workingSetMiB, memoryAfter.workingSetMiB, memoryBefore.privateMiB,
              memoryAfter.privateMiB);
  return 0;
}
