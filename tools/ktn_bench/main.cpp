// ktn_bench: what one transaction through ktnlink.dll costs against the
// simulator on 127.0.0.1, beside its floors, in the same run.
//
//   ktn_bench [--pairs N (200)] [--transactions N (1000)] [--warm-up N (20)]
//             [--baseline FOLDER]
//   ktn_bench --stations N [--transactions M (50)] [--port P] [--with-others GOFILE]
//
// --stations: N stations at once against one simulator (fleet.h).
//
// Three floors (floor.h) make a transaction's platform calls and nothing
// else. The floor acquires its context as the description reads, on the
// default key container (two CryptAcquireContext calls); the verify-only
// floor acquires one verify-only context (CRYPT_VERIFYCONTEXT), as the
// library does. Both run in a worker process that holds nothing
// (worker.h), so that each pays what a process without ktnlink.dll pays:
// releasing its last context unloads the provider, and the next acquire
// loads it again. The module-kept floor makes the verify-only floor's calls
// in this process, with the provider's module kept loaded (by its own
// reference, and by the library's): library / module-kept floor is the
// library's own cost (codecs, buffers, checks) against the cheapest
// reading of the same exchange. --baseline runs FOLDER's ktnlink.dll (another
// build, such as the last release's) in a worker of its own, in the same
// rounds: library / baseline is the gain over it.
//
// The library and the floors alternate, round after round; then the
// library runs alone for --transactions, to show whether its time or
// memory grow.
#include "common/win32_handles.h"
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ktnlink/interface.h"
#include "tools/ktn_bench/fleet.h"
#include "tools/ktn_bench/floor.h"
#include "tools/ktn_bench/worker.h"
#include "tools/transaction_server/simulator_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using ktn::bench::FloorPhases;
using ktn::bench::WorkerTime;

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

bool ParseCount(std::string_view text, int& value) {
  return ktn::bench::ParseWhole(text, value) && value > 0;
}

// One contender of the rounds: a transaction of its kind, its times and,
// for a floor, the sum of its phases.
struct Contender {
  using Run = std::function<std::optional<WorkerTime>()>;
  Contender(const char* name, Run run, bool floor = false)
      : name(name), run(std::move(run)), floor(floor) {}

  const char* name;
  Run run;
  bool floor;
  std::vector<double> times;
  FloorPhases phases;
};

void PrintRatio(const char* name, const Summary& library, const Summary& other, const char* goal) {
  std::printf("  library / %s: median %.3f  mean %.3f%s\n", name, library.median / other.median,
              library.mean / other.mean, goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--station-worker") {
    return ktn::bench::RunStation(argc - 2, argv + 2);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--worker") {
    return ktn::bench::RunWorker(argc - 2, argv + 2);
  }
  int pairs = 200;
  int transactions = 0;
  int warmUp = 20;
  int stations = 0;
  int port = 0;
  std::string baseline;
  std::string goFile;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    int* target = option == "--pairs"          ? &pairs
                  : option == "--transactions" ? &transactions
                  : option == "--warm-up"      ? &warmUp
                  : option == "--stations"     ? &stations
                  : option == "--port"         ? &port
                                               : nullptr;
    std::string* text = option == "--baseline"      ? &baseline
                        : option == "--with-others" ? &goFile
                                                    : nullptr;
    const bool taken = i + 1 < argc && (target != nullptr ? ParseCount(argv[i + 1], *target)
                                        : text != nullptr ? (*text = argv[i + 1], !text->empty())
                                                          : false);
    if (!taken || port > 65535) {
      std::fprintf(stderr,
                   "usage: ktn_bench [--pairs N] [--transactions N] [--warm-up N] "
                   "[--baseline FOLDER]\n"
                   "       ktn_bench --stations N [--transactions M] [--port P] "
                   "[--with-others GOFILE]\n");
      return 2;
    }
  }
  if (stations > 0) {
    return ktn::bench::RunFleet(
        {stations, transactions > 0 ? transactions : 50, static_cast<uint16_t>(port), goFile});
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
  const std::string serverPort = std::to_string(server.port());
  ktn::bench::Worker floors("floors " + serverPort);
  std::unique_ptr<ktn::bench::Worker> other;
  if (!baseline.empty()) {
    other = std::make_unique<ktn::bench::Worker>("library " + serverPort + " \"" + baseline + "\"");
  }
  if (!floors.started() || (other && !other->started())) {
    std::fprintf(stderr, "ktn_bench: a worker process did not start (%lu)\n", GetLastError());
    return 2;
  }

  const TransactionRequest request = ktn::bench::BenchRequest();
  const ktn::bench::FloorMaterial material = ktn::bench::MakeFloorMaterial();
  std::vector<Contender> contenders;
  contenders.push_back({"library", [&]() -> std::optional<WorkerTime> {
                          TransactionResponse response{};
                          const auto start = Clock::now();
                          const uint8_t ok =
                              transact("127.0.0.1", server.port(), &request, &response);
                          const auto end = Clock::now();
                          if (ok != 1) return std::nullopt;
                          return WorkerTime{Milliseconds(end - start), {}};
                        }});
  contenders.push_back({"floor", [&] { return floors.Run("floor"); }, true});
  contenders.push_back(
      {"verify-only floor", [&] { return floors.Run("verify-only floor"); }, true});
  // The floor's own reference lives only around its timing: the library's
  // transactions in between keep the module loaded with theirs alone.
  contenders.push_back({"module-kept floor",
                        [&]() -> std::optional<WorkerTime> {
                          const platform::UniqueModule kept = ktn::bench::KeepProviderLoaded();
                          WorkerTime time;
                          const auto start = Clock::now();
                          const bool ok =
                              kept && ktn::bench::FloorTransaction(
                                          server.port(), material,
                                          ktn::bench::FloorContext::kVerifyOnly, time.phases);
                          time.ms = Milliseconds(Clock::now() - start);
                          if (!ok) return std::nullopt;
                          return time;
                        },
                        true});
  if (other) contenders.push_back({"baseline", [&] { return other->Run("library"); }});

  // Each transaction is followed by the simulator's line, untimed, so that
  // the next starts against an idle server; the line also shows that the
  // server approved.
  const auto once = [&](Contender& c) -> std::optional<WorkerTime> {
    const auto time = c.run();
    const auto line = server.NextLine("txn ", 30000);
    if (!time || !line || ktn::sim::LineValue(*line, "status") != "T") return std::nullopt;
    return time;
  };
  for (int i = 0; i < warmUp; ++i) {
    for (Contender& c : contenders) {
      if (!once(c)) {
        std::fprintf(stderr, "ktn_bench: a warm-up transaction of the %s failed\n", c.name);
        return 1;
      }
    }
  }
  for (int i = 0; i < pairs; ++i) {
    for (Contender& c : contenders) {
      const auto time = once(c);
      if (!time) {
        std::fprintf(stderr, "ktn_bench: round %d: the %s's transaction failed\n", i, c.name);
        return 1;
      }
      c.times.push_back(time->ms);
      c.phases += time->phases;
    }
  }

  const Memory memoryBefore = ReadMemory();
  std::vector<double> run;
  for (int i = 0; i < transactions; ++i) {
    const auto t = once(contenders.front());
    if (!t) {
      std::fprintf(stderr, "ktn_bench: transaction %d of the run failed\n", i);
      return 1;
    }
    run.push_back(t->ms);
  }
  const Memory memoryAfter = ReadMemory();
  server.Stop();

  std::printf(
      "exchange: ktnlink.dll against the simulator on 127.0.0.1 (2048-bit key), "
      "%d rounds after %d warm-up\n",
      pairs, warmUp);
  std::vector<Summary> summaries;
  for (const Contender& c : contenders) {
    summaries.push_back(Summarise(c.times));
    const Summary& s = summaries.back();
    std::printf("  %-17s  median %7.3f ms  mean %7.3f ms  p90 %7.3f ms\n", c.name, s.median, s.mean,
                s.p90);
  }
  for (const Contender& c : contenders) {
    if (!c.floor) continue;
    std::printf(
        "  %s's mean by phase: connect and key %.3f ms, session key and RSA %.3f ms, "
        "envelope and reply %.3f ms\n",
        c.name, c.phases.keyMs / pairs, c.phases.cryptoMs / pairs, c.phases.replyMs / pairs);
  }
  std::printf(
      "  (floor and verify-only floor in a process that keeps nothing loaded%s)\n",
      other ? ("; baseline: " + baseline + "\\ktnlink.dll in a process of its own").c_str() : "");
  PrintRatio("floor", summaries[0], summaries[1], "  (goal: at most 0.75)");
  PrintRatio("verify-only floor", summaries[0], summaries[2], "");
  PrintRatio("module-kept floor", summaries[0], summaries[3], "  (goal: at most 1.05)");
  if (other) PrintRatio("baseline", summaries[0], summaries[4], "");
  const double first = Average(run, 0, 100);
  const double last = Average(run, run.size() - 100, 100);
  std::printf("  %d library transactions in a row: first 100 %.3f ms, last 100 %.3f ms (x%.3f)\n",
              transactions, first, last, last / first);
  std::printf("  working set %.2f MiB -> %.2f MiB, private bytes %.2f MiB -> %.2f MiB\n",
              memoryBefore.workingSetMiB, memoryAfter.workingSetMiB, memoryBefore.privateMiB,
              memoryAfter.privateMiB);
  return 0;
}
