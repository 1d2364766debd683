// Nothing lost under faults: postings through the station host, the plug-in
// and the project's ktnlink.dll against the simulator, one station process
// each, every one with a fault drawn from a fixed seed and about one in ten
// with the station process killed inside the call. Then what the simulator
// booked is reconciled with the journal: every booked posting is journalled
// approved or in doubt, every approved one was booked, and no failed or
// declined one was.
// The simulator's header brings winsock2.h, which must come before windows.h.
#include "tools/transaction_server/simulator_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;
using ktn::sim::LineValue;
using ktn::sim::SimulatorProcess;

constexpr int kPostings = 200;
constexpr uint32_t kSeed = 20261218;
constexpr char kCard[] = "6036001234567890";
constexpr int32_t kOpeningBalance = 10000000;
constexpr int kTerminalID = 42;
constexpr int kCustomerNumber = 3;
// A kill's moment, for some of them: at most this long after the process
// started (the plug-in may not have loaded yet).
constexpr DWORD kKillFromStartMs = 400;
constexpr DWORD kStationLimitMs = 60000;

// A fault, and what it does to a posting whose station is not killed:
// whether the server books it and how its journal entry ends. The
// station's AnswerTimeout is 1 s against a silent server (so that the test
// stays short) and 30 s otherwise (so that a slow machine cannot turn an
// approval into a time-out). callMs is about how long the call takes here
// after the begun line (30 ms with a reply, 6 ms for a garbled key, 1 ms
// refused, the answer limit when silent): most kills are drawn within it.
struct FaultCase {
  const char* name;
  const char* plan;  // the simulator's next plan; nullptr: a port nothing listens on
  bool booked;
  const char* outcome;
  int answerTimeout;  // seconds, the station's AnswerTimeout
  DWORD callMs;
};

constexpr FaultCase kFaults[] = {
    {"none", "fault=none", true, "approved", 30, 35},
    // Booked, then the reply's LRC corrupted.
    {"bad-lrc", "fault=bad-lrc", true, "in-doubt", 30, 35},
    // The request read, never answered: not booked, but the station cannot know.
    {"close", "fault=close-after-envelope", false, "in-doubt", 30, 30},
    {"reset", "fault=reset-after-envelope", false, "in-doubt", 30, 30},
    // Until the station's AnswerTimeout (1 s) closes; the hold is a backstop.
    {"silent", "fault=silent-after-envelope hold=5000", false, "in-doubt", 1, 1000},
    // No usable key: nothing is sent.
    {"garbled-key", "fault=garbage-key", false, "failed", 30, 8},
    {"refused", nullptr, false, "failed", 30, 2},
};

struct Posting {
  int32_t amount;  // cents, distinct for every posting; negative: a debit
  const FaultCase* fault;
  bool kill;
  bool killFromStart;  // the kill's moment counts from the process's start, not its begun line
  DWORD killDelayMs;
};

std::vector<Posting> DrawPostings() {
  std::mt19937 random(kSeed);
  std::vector<Posting> postings;
  for (int i = 0; i < kPostings; ++i) {
    const int32_t cents = 100 + i;
    Posting posting{};
    posting.amount = random() % 4 == 0 ? cents : -cents;
    posting.fault = &kFaults[random() % std::size(kFaults)];
    posting.kill = random() % 10 == 0;
    posting.killFromStart = random() % 4 == 0;
    posting.killDelayMs =
        random() % ((posting.killFromStart ? kKillFromStartMs : posting.fault->callMs) + 1);
    postings.push_back(posting);
  }
  return postings;
}

// Read every millisecond while a station runs: a plain count.
std::size_t BegunLines(const fs::path& journal) {
  const std::string text = ReadTextFile(journal);
  constexpr std::string_view kBegun = " outcome=begun\r\n";
  std::size_t count = 0;
  for (std::size_t at = text.find(kBegun); at != std::string::npos;
       at = text.find(kBegun, at + 1)) {
    ++count;
  }
  return count;
}

// What a posting's station process did.
struct PostingRun {
  bool killed = false;  // killed while it still ran
  std::string output;
};

// Runs one posting's station process and kills it as the posting says.
// atBegun, when given, runs once the posting's begun line is on disk in
// journal (or its station has ended).
PostingRun RunPosting(const StationDir& station, const fs::path& journal, const Posting& posting,
                      const std::function<void()>& atBegun = {}) {
  const std::size_t begunBefore = posting.kill || atBegun ? BegunLines(journal) : 0;
  ChildProgram child(station.path() / "station.exe",
                     {"post", kCard, std::to_string(posting.amount)}, station.path());
  const auto running = [&] { return WaitForSingleObject(child.process(), 0) == WAIT_TIMEOUT; };
  if (atBegun || (posting.kill && !posting.killFromStart)) {
    // Until its begun line is on disk (at most the station's limit).
    const DWORD started = GetTickCount();
    while (GetTickCount() - started < kStationLimitMs && running() &&
           BegunLines(journal) == begunBefore) {
      Sleep(1);
    }
    if (atBegun) atBegun();
  }
  PostingRun run;
  if (posting.kill) {
    Sleep(posting.killDelayMs);
    run.killed = running() && TerminateProcess(child.process(), 1);
  }
  const ProgramResult result = child.Finish(kStationLimitMs);
  EXPECT_FALSE(result.timedOut);
  run.output = result.output;
  return run;
}

// terminal, seq, request date, request time, signed amount.
using PostingKey = std::tuple<std::string, std::string, std::string, std::string, long>;

std::string Describe(const PostingKey& key) {
  return "terminal=" + std::get<0>(key) + " seq=" + std::get<1>(key) + " date=" + std::get<2>(key) +
         " time=" + std::get<3>(key) + " amount=" + std::to_string(std::get<4>(key));
}

// The simulator's booked postings, from its transaction lines: approved
// debits (code 4) and credits (code 13).
std::map<PostingKey, int> BookedPostings(const std::vector<std::string>& lines) {
  std::map<PostingKey, int> booked;
  for (const std::string& line : lines) {
    const std::string code = LineValue(line, "code").value_or("");
    if (LineValue(line, "status") != "T" || (code != "4" && code != "13")) continue;
    const long amount = std::atol(LineValue(line, "amount").value_or("0").c_str());
    ++booked[{LineValue(line, "term").value_or(""), LineValue(line, "seq").value_or(""),
              LineValue(line, "date").value_or(""), LineValue(line, "time").value_or(""),
              code == "4" ? -amount : amount}];
  }
  return booked;
}

int32_t AccountBalance(const fs::path& accounts) {
  for (const std::string& line : Lines(ReadTextFile(accounts))) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos && line.substr(blank + 1) == kCard) {
      return std::atoi(line.c_str());
    }
  }
  ADD_FAILURE() << "no account line for the card in " << accounts;
  return 0;
}

// Whether the file opens for writing now.
bool Writable(const fs::path& file) {
  return static_cast<bool>(platform::FileHandle(CreateFileA(
      file.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

// A file made immutable by chattr (a Unix program, which Wine starts but
// cannot wait for: its effect is waited for instead) until the owner goes.
// made() is false, and why says why, where that cannot be done (no chattr,
// not root, a file system without the flag).
class Immutable {
 public:
  Immutable(const fs::path& file, std::string& why) : file_(file) {
    made_ = Chattr("+i", why) && Await(false);
    if (!made_ && why.empty()) why = "chattr +i left " + file.string() + " writable";
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  ~Immutable() {
    std::string why;
    if (made_) {
      EXPECT_TRUE(Chattr("-i", why) && Await(true)) << why;
    }
  }
  bool made() const { return made_; }

 private:
  static constexpr DWORD kEffectLimitMs = 30000;

  bool Chattr(const char* flag, std::string& why) const {
    using UnixFileName = char*(CDECL*)(const wchar_t*);
    const auto unixName = platform::FindExport<UnixFileName>(GetModuleHandleA("kernel32.dll"),
                                                             "wine_get_unix_file_name");
    if (unixName == nullptr) {
      why = "not under Wine: no chattr to run";
      return false;
    }
    char* name = unixName(file_.wstring().c_str());
    if (name == nullptr) {
      why = "no Unix name for " + file_.string();
      return false;
    }
    std::string command = std::string("chattr ") + flag + " \"" + name + "\"";
    HeapFree(GetProcessHeap(), 0, name);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA("/usr/bin/chattr", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
      why = "cannot run /usr/bin/chattr (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  }

  bool Await(bool writable) const {
    const DWORD started = GetTickCount();
    while (Writable(file_) != writable) {
      if (GetTickCount() - started > kEffectLimitMs) return false;
      Sleep(5);
    }
    return true;
  }

  fs::path file_;
  bool made_ = false;
};

// The simulator of one run, with its ledger, and a port that nothing
// listens on.
class Ledger {
 public:
  Ledger() {
    WriteTextFile(accounts_, std::to_string(kOpeningBalance) + " " + kCard + "\n");
    std::string error;
    started_ = server_.Start((BinDir() / "transaction_server.exe").string(),
                             "--accounts \"" + accounts_.string() + "\"", error);
    EXPECT_TRUE(started_) << error;
    refusedPort_ = ktn::sim::FreeLoopbackPort();
    EXPECT_NE(refusedPort_, 0);
  }
  bool started() const { return started_ && refusedPort_ != 0; }

  // Queues the posting's plan (a station killed before it connected leaves
  // its plan queued: cleared first when clear) and gives its settings.
  std::string Prepare(const Posting& posting, const fs::path& journal, bool clear) {
    if (clear) Clear();
    if (posting.fault->plan != nullptr) {
      EXPECT_EQ(server_.Control(std::string("next ") + posting.fault->plan).substr(0, 2), "OK");
    }
    return Settings(posting.fault->plan != nullptr ? server_.port() : refusedPort_,
                    posting.fault->answerTimeout, journal);
  }
  std::string Settings(uint16_t port, int answerTimeout, const fs::path& journal) const {
    return "[Settings]\r\nPortNumber=" + std::to_string(port) +
           "\r\nTerminalID=" + std::to_string(kTerminalID) +
           "\r\nCustomerNumber=" + std::to_string(kCustomerNumber) +
           "\r\nAnswerTimeout=" + std::to_string(answerTimeout) +
           "\r\nJournalFile=" + journal.string() + "\r\n";
  }
  uint16_t port() const { return server_.port(); }
  // Drops the plans that no connection took.
  void Clear() { EXPECT_EQ(server_.Control("clear").substr(0, 2), "OK"); }

  // Every transaction's line: the simulator stops once each connection has
  // ended (held ones end with their station) and says how many it served.
  // Gives what it booked, its log and its ledger checked against each other.
  std::map<PostingKey, int> Stop() {
    EXPECT_EQ(server_.Stop(), 0u);
    std::vector<std::string> lines;
    std::optional<long> served;
    while (const std::optional<std::string> line = server_.NextLine("", 0)) {
      if (line->starts_with("txn ")) lines.push_back(*line);
      if (line->starts_with("stopped after ")) served = std::atol(line->c_str() + 14);
    }
    EXPECT_TRUE(served) << "no closing line from the simulator";
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(served.value_or(-1)));
    const std::map<PostingKey, int> booked = BookedPostings(lines);
    long bookedTotal = 0;
    for (const auto& [key, times] : booked) bookedTotal += std::get<4>(key) * times;
    EXPECT_EQ(AccountBalance(accounts_), kOpeningBalance + bookedTotal);
    return booked;
  }

 private:
  TempDir work_;
  fs::path accounts_ = work_.path() / "accounts.txt";
  SimulatorProcess server_;
  bool started_ = false;
  uint16_t refusedPort_ = 0;
};

// What a run knows of its postings besides the journal.
struct RunFacts {
  std::set<int32_t> killed;   // the amounts whose station was killed while it ran
  std::set<int32_t> refused;  // refused for the journal: they may have no line
  // Each posting got its own fault's plan (one station, the plan queued
  // right before it), so it ends as its fault says.
  bool ownFaults = true;
};

// What the simulator booked against the journal: every booked posting is
// journalled approved or in doubt, every approved one was booked, and no
// failed or declined one was; a posting whose station was not killed has
// its lines; ktnclient's report of the journal agrees.
void Reconcile(const char* run, const std::map<PostingKey, int>& booked, const fs::path& journal,
               const std::vector<Posting>& postings, const RunFacts& facts) {
  // Each posting's last journal line, by op.
  std::map<std::string, JournalEntry> lastByOp;
  for (JournalEntry& entry : OperationEntries(journal, true)) {
    if (entry["kind"] == "post") lastByOp[entry["op"]] = entry;
  }
  std::vector<std::string> mismatches;
  std::map<std::string, int> outcomes;
  std::map<long, JournalEntry> byAmount;
  std::set<PostingKey> journalled;
  long inDoubtDebits = 0;
  long inDoubtCredits = 0;
  int inDoubtBooked = 0;
  int unfinished = 0;
  for (auto& [op, entry] : lastByOp) {
    const PostingKey key{entry["terminal"], entry["seq"], entry["request-date"],
                         entry["request-time"], std::atol(entry["amount"].c_str())};
    const std::string& outcome = entry["outcome"];
    ++outcomes[outcome];
    if (!byAmount.emplace(std::get<4>(key), entry).second) {
      mismatches.push_back("two ops for amount=" + std::to_string(std::get<4>(key)));
    }
    journalled.insert(key);
    const bool wasBooked = booked.contains(key);
    if (outcome == "in-doubt") {
      (std::get<4>(key) < 0 ? inDoubtDebits : inDoubtCredits) += std::get<4>(key);
      inDoubtBooked += wasBooked ? 1 : 0;
    }
    if (entry["reason"] == "unfinished") ++unfinished;
    if (outcome == "approved" && !wasBooked) {
      mismatches.push_back("approved, not booked: op=" + op + ' ' + Describe(key));
    } else if ((outcome == "failed" || outcome == "declined") && wasBooked) {
      mismatches.push_back(outcome + ", but booked: op=" + op + ' ' + Describe(key));
    } else if (outcome != "approved" && outcome != "in-doubt" && outcome != "failed" &&
               outcome != "declined") {
      mismatches.push_back("outcome=" + outcome + " left: op=" + op + ' ' + Describe(key));
    }
  }
  std::set<long> bookedAmounts;
  for (const auto& [key, times] : booked) {
    bookedAmounts.insert(std::get<4>(key));
    if (times != 1)
      mismatches.push_back("booked " + std::to_string(times) + " times: " + Describe(key));
    if (!journalled.contains(key)) mismatches.push_back("booked, not journalled: " + Describe(key));
  }
  // A posting whose station was not killed ends as its fault says; only a
  // killed one may have no journal line at all (killed before its begun
  // line), or one that the journal refused (never sent).
  int killedBefore = 0;
  int killedInside = 0;
  for (const Posting& posting : postings) {
    const bool killed = facts.killed.contains(posting.amount);
    const bool refused = facts.refused.contains(posting.amount);
    if (refused && bookedAmounts.contains(posting.amount)) {
      mismatches.push_back("refused, but booked: amount=" + std::to_string(posting.amount));
    }
    const auto found = byAmount.find(posting.amount);
    if (found == byAmount.end()) {
      if (!killed && !refused) {
        mismatches.push_back("not journalled: amount=" + std::to_string(posting.amount));
      }
      killedBefore += killed ? 1 : 0;
      continue;
    }
    if (killed) {
      killedInside += found->second["reason"] == "unfinished" ? 1 : 0;
      continue;
    }
    if (!facts.ownFaults || refused) continue;
    JournalEntry& entry = found->second;
    const PostingKey key{entry["terminal"], entry["seq"], entry["request-date"],
                         entry["request-time"], posting.amount};
    if (entry["outcome"] != posting.fault->outcome ||
        booked.contains(key) != posting.fault->booked) {
      mismatches.push_back(std::string(posting.fault->name) + ": outcome=" + entry["outcome"] +
                           (booked.contains(key) ? " booked " : " not booked ") + Describe(key));
    }
  }
  for (const std::string& mismatch : mismatches) ADD_FAILURE() << mismatch;
  EXPECT_EQ(ReadTextFile(journal).find(kCard), std::string::npos);

  std::map<std::string, int> faults;
  for (const Posting& posting : postings) ++faults[posting.fault->name];
  std::string drawn;
  for (const auto& [name, times] : faults) drawn += ' ' + name + '=' + std::to_string(times);
  std::printf("%s: faults:%s\n", run, drawn.c_str());
  std::printf(
      "%s: reconciled %zu postings: booked %zu, approved %d, in doubt %d (booked %d, unfinished "
      "%d), failed %d, declined %d, refused for the journal %zu, killed %zu (before the begun "
      "line %d, inside the call %d, after the final line %zu); mismatches %zu\n",
      run, postings.size(), booked.size(), outcomes["approved"], outcomes["in-doubt"],
      inDoubtBooked, unfinished, outcomes["failed"], outcomes["declined"], facts.refused.size(),
      facts.killed.size(), killedBefore, killedInside,
      facts.killed.size() - killedBefore - killedInside, mismatches.size());
  EXPECT_TRUE(mismatches.empty());

  // ktnclient's report of the same journal agrees.
  const ProgramResult report =
      RunProgram(BinDir() / "ktnclient.exe", {"in-doubt", journal.string()}, BinDir(), 60000);
  EXPECT_EQ(report.exitCode, outcomes["in-doubt"] > 0 ? 1u : 0u) << report.output;
  const std::string total = "in doubt: " + std::to_string(outcomes["in-doubt"]) +
                            " postings, debits " + std::to_string(inDoubtDebits) + " credits " +
                            std::to_string(inDoubtCredits);
  EXPECT_EQ(CountLines(report.output, total), 1u) << report.output;
  // One line per posting, then the total.
  EXPECT_EQ(Lines(report.output).size(), static_cast<std::size_t>(outcomes["in-doubt"]) + 1)
      << report.output;
}

// One more load finishes the line of a last posting cut off.
void LoadOnceMore(Ledger& ledger, const StationDir& station, const fs::path& journal) {
  ledger.Clear();
  WriteTextFile(station.path() / "Velmora.ini", ledger.Settings(ledger.port(), 30, journal));
  const ProgramResult last = station.Run({"balance", kCard});
  EXPECT_EQ(last.exitCode, 0u) << last.output;
}

TEST(PluginReconcile, NothingIsLostUnderFaults) {
  Ledger ledger;
  ASSERT_TRUE(ledger.started());
  const StationDir station("real");
  const fs::path journal = station.path() / "journal.log";
  const std::vector<Posting> postings = DrawPostings();
  RunFacts facts;
  for (const Posting& posting : postings) {
    WriteTextFile(station.path() / "Velmora.ini", ledger.Prepare(posting, journal, true));
    if (RunPosting(station, journal, posting).killed) facts.killed.insert(posting.amount);
  }
  LoadOnceMore(ledger, station, journal);
  Reconcile("one station", ledger.Stop(), journal, postings, facts);
}

// Two station processes at a time, of two stations (two folders, each with
// its own plug-in and settings) writing one journal: the faults' plans go
// to whichever connects first, so only the money is reconciled.
TEST(PluginReconcile, NothingIsLostWithTwoStationsOnOneJournal) {
  Ledger ledger;
  ASSERT_TRUE(ledger.started());
  const TempDir shared;
  const fs::path journal = shared.path() / "journal.log";
  const StationDir stations[] = {StationDir("real"), StationDir("real")};
  const std::vector<Posting> postings = DrawPostings();
  std::mutex guard;
  RunFacts facts;
  facts.ownFaults = false;
  const auto post = [&](std::size_t which) {
    for (std::size_t i = which; i < postings.size(); i += 2) {
      std::string settings;
      {
        const std::lock_guard<std::mutex> lock(guard);
        settings = ledger.Prepare(postings[i], journal, false);
      }
      WriteTextFile(stations[which].path() / "Velmora.ini", settings);
      const PostingRun run = RunPosting(stations[which], journal, postings[i]);
      const std::lock_guard<std::mutex> lock(guard);
      if (run.killed) facts.killed.insert(postings[i].amount);
    }
  };
  std::thread other(post, 1);
  post(0);
  other.join();
  LoadOnceMore(ledger, stations[0], journal);
  Reconcile("two stations", ledger.Stop(), journal, postings, facts);
}

// The journal made unwritable (immutable, through chattr) while a posting
// is inside its call: that posting stays in doubt, and every later one is
// refused and never sent. Writable again at the end.
TEST(PluginReconcile, NothingIsLostWhenTheJournalBecomesUnwritable) {
  Ledger ledger;
  ASSERT_TRUE(ledger.started());
  const StationDir station("real");
  const fs::path journal = station.path() / "journal.log";
  std::vector<Posting> postings = DrawPostings();
  // The posting during which the journal goes: one whose call lasts.
  const std::size_t middle = postings.size() / 2;
  postings[middle].fault = &kFaults[4];  // silent: until the answer limit
  postings[middle].kill = false;
  RunFacts facts;
  std::optional<Immutable> immutable;
  std::string why;
  for (std::size_t i = 0; i < postings.size(); ++i) {
    const Posting& posting = postings[i];
    WriteTextFile(station.path() / "Velmora.ini", ledger.Prepare(posting, journal, true));
    const PostingRun run = RunPosting(station, journal, posting, [&] {
      if (i == middle) immutable.emplace(journal, why);
    });
    if (run.killed) facts.killed.insert(posting.amount);
    if (i == middle && !immutable->made()) GTEST_SKIP() << why;
    if (i > middle) {
      facts.refused.insert(posting.amount);
      if (!run.killed && !posting.killFromStart) {
        EXPECT_NE(run.output.find("Journal cannot be written. Writing to it is refused."),
                  std::string::npos)
            << run.output;
      }
    }
  }
  immutable.reset();
  LoadOnceMore(ledger, station, journal);
  Reconcile("journal unwritable part way", ledger.Stop(), journal, postings, facts);
  // The posting in its call when the journal went could not write its
  // final line: the next load ended it as in doubt.
  const std::vector<JournalEntry> entries = OperationEntries(journal);
  const auto middleEntry = std::find_if(entries.begin(), entries.end(), [&](const JournalEntry& e) {
    return e.count("amount") != 0 && e.at("amount") == std::to_string(postings[middle].amount);
  });
  ASSERT_NE(middleEntry, entries.end());
  EXPECT_EQ(middleEntry->at("outcome"), "in-doubt");
  EXPECT_EQ(middleEntry->at("reason"), "unfinished");
}

}  // namespace
