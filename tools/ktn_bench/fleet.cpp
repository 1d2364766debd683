// The fleet of ktn_bench --stations: station processes, their start
// together, their figures and the ledger check.
#include "tools/ktn_bench/fleet.h"

#include "common/module_folder.h"
#include "common/win32_handles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ktnlink/failure.h"
#include "ktnlink/interface.h"
#include "tools/transaction_server/simulator_process.h"
#include "tools/sample_request.h"

namespace ktn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using platform::FindExport;

// Cards of the simulator's built-in accounts; station i posts to card i % 2,
// so that every card is posted to by many stations at once.
constexpr const char* kCards[] = {"6036001234567890", "6036009876543210"};
// Sizes the balance and posted arrays. A station's card is its index modulo this count, both when
// its command line is built and when its credits are added up.
constexpr std::size_t kCardCount = std::size(kCards);

// How long the stations may take to load and to finish.
constexpr DWORD kReadyTimeoutMs = 120000;
// Running out of this time is not an error in itself: the figures are then made from whatever the
// stations have reported.
constexpr auto kRunTimeout = std::chrono::minutes(30);

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The wall clock in milliseconds since 1970: the same for every Wine
// server on the machine, where each one's steady clock is its own.
long long UnixMilliseconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const long long ticks = (static_cast<long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr long long kTicksFrom1601To1970 = 116444736000000000LL;
  return (ticks - kTicksFrom1601To1970) / 10000;
}

// Waits at most kReadyTimeoutMs for path to exist; false when it did not.
bool WaitForFile(const std::string& path) {
  const DWORD since = GetTickCount();
  while (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount() - since >= kReadyTimeoutMs) return false;
    Sleep(1);
  }
  return true;
}

}  // namespace

KTNMakeTransactionFn LoadLibraryTransaction(platform::UniqueModule& library,
                                            std::string_view folder) {
  if (folder.empty()) {
    library = common::LoadBesideProgram("ktnlink.dll");
  } else {
    library.reset(LoadLibraryA((std::string(folder) + "\\ktnlink.dll").c_str()));
  }
  const auto init = FindExport<KTNTranInitFn>(library.get(), "KTNTranInit");
  const auto transact = FindExport<KTNMakeTransactionFn>(library.get(), "KTNMakeTransaction");
  if (!library || init == nullptr || transact == nullptr || init() != 1) return nullptr;
  return transact;
}

namespace {

// What one station process reported.
struct StationReport {
  // The reader thread writes these fields under the shared mutex. done is set by the result line
  // or by the end of the station's output, so it does not by itself mean success.
  bool ready = false;
  bool done = false;
  long long posted = 0;
  long long failed = 0;
  long long inDoubt = 0;  // of the failed: postings that may have been booked
  long long inDoubtCents = 0;
  // Milliseconds, one entry for each transaction made, failed ones included. RunFleet takes the
  // number of entries as the number of transactions done.
  std::vector<double> times;
  Clock::time_point finished;
};

// A station process: its stdout read line by line on a thread of its own.
class StationProcess {
 public:
  // On failure process_ stays empty, no reader thread runs and started() is false. The mutex,
  // condition variable and report are held by reference and must outlive this object.
  StationProcess(const std::string& commandLine, std::mutex& mutex,
                 std::condition_variable& changed, StationReport& report)
      : mutex_(mutex), changed_(changed), report_(report) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    platform::UniqueKernelHandle childOutput;
    if (!CreatePipe(output_.put(), childOutput.put(), &inheritable, 0)) return;
    SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = childOutput.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // CreateProcessA takes a writable command line, hence the copy.
    std::string line = commandLine;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
      return;
    }
    process_.reset(info.hProcess);
    const platform::UniqueKernelHandle thread(info.hThread);
    // Closed before the next station is created, so that a later station cannot inherit this write
    // end and hold the pipe open.
    childOutput.reset();  // the pipe ends with the child's copy
    // Started last, because Read needs output_ in place.
    reader_ = std::thread([this] { Read(); });
  }
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;
  // Ending the process closes its end of the pipe, which ends ReadFile and lets the join return.
  // Read takes the mutex on its way out, so the thread that destroys this object must not hold it.
  ~StationProcess() {
    if (process_ && WaitForSingleObject(process_.get(), 10000) != WAIT_OBJECT_0) {
      TerminateProcess(process_.get(), 99);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return static_cast<bool>(process_); }

 private:
  // A read can end in the middle of a line, so the unfinished tail stays in pending until its
  // newline arrives.
  void Read() {
    std::array<char, 4096> chunk;
    std::string pending;
    DWORD got = 0;
    while (ReadFile(output_.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) &&
           got > 0) {
      pending.append(chunk.data(), got);
      // With "ready\r\ntimes" pending, eol is 6: Take gets "ready\r", seven characters are erased
      // and "times" waits for more.
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;
           pending.erase(0, eol + 1)) {
        Take(pending.substr(0, eol));
      }
    }
    // The end of output also counts as done, so a station that dies early does not hold RunFleet
    // until its timeout. A finish time set by the result line is kept.
    const std::lock_guard lock(mutex_);
    if (!report_.done) report_.finished = Clock::now();
    report_.done = true;
    changed_.notify_all();
  }

  // "ready", then "times MS..." and "result posted=CENTS failed=N".
  void Take(std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    std::istringstream words(line);
    std::string word;
    words >> word;
    const std::lock_guard lock(mutex_);
    if (word == "ready") {
      report_.ready = true;
    } else if (word == "times") {
      for (double ms; words >> ms;) report_.times.push_back(ms);
    } else if (word == "result") {
      for (std::string field; words >> field;) {
        long long value = 0;
        const std::size_t eq = field.find('=');
        // For "posted=45" eq is 6 and "45" is parsed. A field without '=' or without a whole
        // number is skipped and leaves its report value as it was.
        if (eq == std::string::npos || !ParseWhole(std::string_view(field).substr(eq + 1), value)) {
          continue;
        }
        if (field.starts_with("posted=")) report_.posted = value;
        if (field.starts_with("failed=")) report_.failed = value;
        if (field.starts_with("in-doubt=")) report_.inDoubt = value;
        if (field.starts_with("in-doubt-cents=")) report_.inDoubtCents = value;
      }
      // Taken when the line arrives, so the station's own shutdown does not count in the measured
      // span.
      report_.finished = Clock::now();
      report_.done = true;
    }
    changed_.notify_all();
  }

  std::mutex& mutex_;
  std::condition_variable& changed_;
  StationReport& report_;
  platform::UniqueKernelHandle process_;
  platform::UniqueKernelHandle output_;
  std::thread reader_;
};

// The balances of the fleet's cards, one query each; nullopt when one is
// not approved.
std::optional<std::array<long long, kCardCount>> Balances(KTNMakeTransactionFn transact,
                                                          uint16_t port) {
  std::array<long long, kCardCount> balances{};
  for (std::size_t i = 0; i < kCardCount; ++i) {
    const TransactionRequest request = sample::CardRequest(kCards[i]);
    TransactionResponse response{};
    if (transact("127.0.0.1", port, &request, &response) != 1) return std::nullopt;
    balances[i] = response.balance;
  }
  return balances;
}

}  // namespace

int RunFleet(const FleetOptions& options) {
  platform::UniqueModule library;
  const KTNMakeTransactionFn transact = LoadLibraryTransaction(library);
  if (transact == nullptr) {
    std::fprintf(stderr, "ktn_bench: ktnlink.dll not loaded from the program's folder\n");
    return 2;
  }
  // A simulator of the fleet's own takes no control command: nothing here
  // changes its answers.
  sim::SimulatorProcess simulator;
  uint16_t port = options.port;
  if (port == 0) {
    std::string error;
    if (!simulator.Start(sim::ProgramFolder() + "transaction_server.exe", "", error, 30000,
                         sim::SimulatorProcess::ControlCommands::kRefused)) {
      std::fprintf(stderr, "ktn_bench: %s\n", error.c_str());
      return 2;
    }
    port = simulator.port();
  }
  const bool withOthers = !options.goFile.empty();
  const auto before =
      withOthers ? std::optional(std::array<long long, kCardCount>{}) : Balances(transact, port);
  if (!before) {
    std::fprintf(stderr, "ktn_bench: no balance for the fleet's cards from 127.0.0.1:%u\n", port);
    return 2;
  }

  // The stations wait for this event once they are ready.
  const std::string goName = "ktn_bench_fleet_" + std::to_string(GetCurrentProcessId());
  const platform::UniqueKernelHandle go(CreateEventA(nullptr, TRUE, FALSE, goName.c_str()));
  if (!go) {
    std::fprintf(stderr, "ktn_bench: CreateEvent failed (%lu)\n", GetLastError());
    return 2;
  }
  const std::string program = sim::ProgramFolder() + "ktn_bench.exe";
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<StationReport> reports(static_cast<std::size_t>(options.stations));
  Clock::time_point start;
  long long began = 0;
  {
    std::vector<std::unique_ptr<StationProcess>> stations;
    for (int i = 0; i < options.stations; ++i) {
      const std::string commandLine =
          "\"" + program + "\" --station-worker " + std::to_string(i) + ' ' + std::to_string(port) +
          ' ' + std::to_string(options.transactions) + ' ' + kCards[i % kCardCount] + ' ' + goName;
      stations.push_back(std::make_unique<StationProcess>(commandLine, mutex, changed,
                                                          reports[static_cast<std::size_t>(i)]));
      if (!stations.back()->started()) {
        std::fprintf(stderr, "ktn_bench: cannot start station %d (%lu)\n", i, GetLastError());
        SetEvent(go.get());
        return 2;
      }
    }
    std::unique_lock lock(mutex);
    const bool ready = changed.wait_for(lock, std::chrono::milliseconds(kReadyTimeoutMs), [&] {
      return std::all_of(reports.begin(), reports.end(),
                         [](const StationReport& r) { return r.ready || r.done; });
    });
    if (ready && withOthers) {
      lock.unlock();
      std::printf("ready\n");
      std::fflush(stdout);
      const bool gone = WaitForFile(options.goFile);
      lock.lock();
      if (!gone) {
        std::fprintf(stderr, "ktn_bench: %s did not appear\n", options.goFile.c_str());
        SetEvent(go.get());
        return 2;
      }
    }
    start = Clock::now();
    began = UnixMilliseconds();
    SetEvent(go.get());
    if (!ready) {
      std::fprintf(stderr, "ktn_bench: the stations did not get ready\n");
      return 2;
    }
    changed.wait_for(lock, kRunTimeout, [&] {
      return std::all_of(reports.begin(), reports.end(),
                         [](const StationReport& r) { return r.done; });
    });
  }  // the station processes end here

  std::vector<double> times;
  long long failed = 0;
  long long inDoubt = 0;
  long long inDoubtCents = 0;
  std::array<long long, kCardCount> posted{};
  Clock::time_point end = start;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const StationReport& r = reports[i];
    times.insert(times.end(), r.times.begin(), r.times.end());
    // A station that did not report all its transactions failed the rest.
    failed += r.failed +
              std::max<long long>(0, options.transactions - static_cast<long long>(r.times.size()));
    posted[i % kCardCount] += r.posted;
    inDoubt += r.inDoubt;
    inDoubtCents += r.inDoubtCents;
    end = std::max(end, r.finished);
  }
  std::sort(times.begin(), times.end());
  const long long total = static_cast<long long>(options.stations) * options.transactions;
  const double seconds = Milliseconds(end - start) / 1000;
  std::printf(
      "stations=%d transactions=%lld failed=%lld per_second=%.1f median_ms=%.1f "
      "slowest_ms=%.1f",
      options.stations, total, failed, seconds > 0 ? total / seconds : 0.0,
      times.empty() ? 0.0 : times[times.size() / 2], times.empty() ? 0.0 : times.back());
  if (withOthers) {
    std::printf(" began=%lld ended=%lld", began,
                began + static_cast<long long>(Milliseconds(end - start)));
  }
  std::printf("\n");
  // Failed postings whose request may have reached the simulator may have
  // been booked: named apart, they may account for a mismatch.
  if (inDoubt > 0) {
    std::printf("in doubt: %lld of the failed postings, %lld cents, may have been booked\n",
                inDoubt, inDoubtCents);
  }
  const long long postedTotal = std::accumulate(posted.begin(), posted.end(), 0LL);
  if (withOthers) {
    std::printf("approved postings %lld cents\n", postedTotal);
    return failed == 0 ? 0 : 1;
  }

  const auto after = Balances(transact, port);
  if (!after) {
    std::fprintf(stderr, "ktn_bench: no balance for the fleet's cards after the run\n");
    return 1;
  }
  bool exact = true;
  long long changeTotal = 0;
  for (std::size_t i = 0; i < kCardCount; ++i) {
    exact = exact && (*after)[i] - (*before)[i] == posted[i];
    changeTotal += (*after)[i] - (*before)[i];
  }
  std::printf("ledger: approved postings %lld cents, balances changed by %lld cents: %s\n",
              postedTotal, changeTotal, exact ? "exact" : "MISMATCH");
  return failed == 0 && exact ? 0 : 1;
}

// argv: INDEX PORT TRANSACTIONS CARD EVENT.
int RunStation(int argc, char** argv) {
  long long index = 0;
  long long port = 0;
  long long transactions = 0;
  if (argc != 5 || !ParseWhole(argv[0], index) || !ParseWhole(argv[1], port) ||
      !ParseWhole(argv[2], transactions) || index < 0 || port <= 0 || port > 65535 ||
      transactions <= 0) {
    std::fprintf(stderr, "ktn_bench: bad --station-worker arguments\n");
    return 2;
  }
  const char* card = argv[3];
  platform::UniqueModule library;
  const KTNMakeTransactionFn transact = LoadLibraryTransaction(library);
  const platform::UniqueKernelHandle go(OpenEventA(SYNCHRONIZE, FALSE, argv[4]));
  if (transact == nullptr || !go) {
    std::fprintf(stderr, "ktn_bench: station %lld cannot start\n", index);
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (WaitForSingleObject(go.get(), kReadyTimeoutMs) != WAIT_OBJECT_0) return 2;

  std::vector<double> times;
  long long posted = 0;
  long long failed = 0;
  long long inDoubt = 0;
  long long inDoubtCents = 0;
  for (long long k = 0; k < transactions; ++k) {
    // Balance queries and credits of 1 to 9 cents in turn.
    const int32_t cents = k % 2 == 0 ? 0 : static_cast<int32_t>(1 + (index + k) % 9);
    TransactionRequest request = sample::CardRequest(
        card, cents == 0 ? KTN_TRANSACTION_BALANCE : KTN_TRANSACTION_CREDIT, cents);
    request.terminalID = static_cast<int32_t>(index + 1);
    request.sequenceNumber = static_cast<uint16_t>(k + 1);
    TransactionResponse response{};
    const auto begun = Clock::now();
    const bool approved =
        transact("127.0.0.1", static_cast<int32_t>(port), &request, &response) == 1;
    times.push_back(Milliseconds(Clock::now() - begun));
    if (!approved) {
      ++failed;
      const ktn::Failure* failure = ktn::FindFailure(ktn::kLibraryFailures, response.resultCode);
      if (cents > 0 && failure != nullptr && failure->reach == ktn::Reach::kMayHaveReached) {
        ++inDoubt;
        inDoubtCents += cents;
      }
    } else {
      posted += cents;
    }
  }
  std::string line = "times";
  for (const double ms : times) {
    char text[32];
    std::snprintf(text, sizeof text, " %.3f", ms);
    line += text;
  }
  std::printf("%s\nresult posted=%lld failed=%lld in-doubt=%lld in-doubt-cents=%lld\n",
              line.c_str(), posted, failed, inDoubt, inDoubtCents);
  std::fflush(stdout);
  return 0;
}

}  // namespace ktn::bench
