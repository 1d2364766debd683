// Nothing lost under faults: postings through the station host, the plug-in
// and the project's ktnlink.dll against the simulator, one station process
// each, every one with a fault drawn from a fixed seed and about one in ten
// with the station process killed inside the call. Then what the simulator
// booked is reconciled with the journal: every booked posting is journalled
// approved or in doubt, every approved one was booked, and no failed or
// declined one was. The postings are dealt to four stations, each with a
// simulator and a ledger of its own, reconciled apart (so that CTest runs
// them side by side).
// The simulator's header brings winsock2.h, which must come before windows.h.
#include "tools/transaction_server/simulator_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;
using ktn::sim::LineValue;
using ktn::sim::SimulatorProcess;

constexpr int kPostings = 200;
constexpr int kShards = 4;  // stations, each with every fourth posting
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

std::string Settings(uint16_t port, int answerTimeout) {
  return "[Settings]\r\nPortNumber=" + std::to_string(port) +
         "\r\nTerminalID=" + std::to_string(kTerminalID) +
         "\r\nCustomerNumber=" + std::to_string(kCustomerNumber) +
         "\r\nAnswerTimeout=" + std::to_string(answerTimeout) + "\r\nJournalFile=journal.log\r\n";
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

// Runs one posting's station process and kills it as the posting says.
// True when it was killed while it still ran.
bool RunPosting(const StationDir& station, const Posting& posting) {
  const fs::path journal = station.path() / "journal.log";
  const std::size_t begunBefore = posting.kill ? BegunLines(journal) : 0;
  // Each write to the journal is a change in the station's folder.
  const platform::UniqueKernelHandle changes = platform::FileHandle(FindFirstChangeNotificationA(
      station.path().string().c_str(), FALSE,
      FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME));
  ChildProgram child(station.path() / "station.exe",
                     {"post", kCard, std::to_string(posting.amount)}, station.path());
  if (!posting.kill) {
    EXPECT_FALSE(child.Finish(kStationLimitMs).timedOut);
    return false;
  }
  const auto running = [&] { return WaitForSingleObject(child.process(), 0) == WAIT_TIMEOUT; };
  if (!posting.killFromStart) {
    // Until its begun line is on disk, or the station has ended (at most
    // the station's limit).
    EXPECT_TRUE(changes) << "no change notifications for " << station.path();
    const HANDLE events[] = {changes.get(), child.process()};
    const DWORD started = GetTickCount();
    while (changes && BegunLines(journal) == begunBefore &&
           WaitForMultipleObjects(
               2, events, FALSE,
               kStationLimitMs - std::min(kStationLimitMs, GetTickCount() - started)) ==
               WAIT_OBJECT_0) {
      FindNextChangeNotification(changes.get());
    }
  }
  // The kill's moment, drawn: the posting's fault and timing, not a wait.
  Sleep(posting.killDelayMs);
  const bool killed = running() && TerminateProcess(child.process(), 1);
  child.Finish(kStationLimitMs);
  return killed;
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

class PluginReconcile : public testing::TestWithParam<int> {};

TEST_P(PluginReconcile, NothingIsLostUnderFaults) {
  const int shard = GetParam();
  const TempDir work;
  const fs::path accounts = work.path() / "accounts.txt";
  WriteTextFile(accounts, std::to_string(kOpeningBalance) + " " + kCard + "\n");
  SimulatorProcess server;
  std::string error;
  ASSERT_TRUE(server.Start((BinDir() / "transaction_server.exe").string(),
                           "--accounts \"" + accounts.string() + "\"", error))
      << error;
  const uint16_t refusedPort = ktn::sim::FreeLoopbackPort();
  ASSERT_NE(refusedPort, 0);

  const StationDir station("real");
  const fs::path journal = station.path() / "journal.log";
  const std::vector<Posting> all = DrawPostings();
  std::vector<Posting> postings;
  for (int i = shard; i < kPostings; i += kShards) postings.push_back(all[i]);
  std::set<int32_t> killedAmounts;
  for (const Posting& posting : postings) {
    // A station killed before it connected leaves its plan queued.
    ASSERT_EQ(server.Control("clear").substr(0, 2), "OK");
    if (posting.fault->plan != nullptr) {
      ASSERT_EQ(server.Control(std::string("next ") + posting.fault->plan).substr(0, 2), "OK");
    }
    WriteTextFile(station.path() / "Velmora.ini",
                  Settings(posting.fault->plan != nullptr ? server.port() : refusedPort,
                           posting.fault->answerTimeout));
    if (RunPosting(station, posting)) killedAmounts.insert(posting.amount);
  }
  // One more load finishes the line of a last posting cut off.
  ASSERT_EQ(server.Control("clear").substr(0, 2), "OK");
  WriteTextFile(station.path() / "Velmora.ini", Settings(server.port(), 30));
  const ProgramResult last = station.Run({"balance", kCard});
  EXPECT_EQ(last.exitCode, 0u) << last.output;

  // Every transaction's line: the simulator stops once each connection has
  // ended (held ones end with their station) and says how many it served.
  EXPECT_EQ(server.Stop(), 0u);
  std::vector<std::string> lines;
  std::optional<long> served;
  while (const std::optional<std::string> line = server.NextLine("", 0)) {
    if (line->starts_with("txn ")) lines.push_back(*line);
    if (line->starts_with("stopped after ")) served = std::atol(line->c_str() + 14);
  }
  ASSERT_TRUE(served) << "no closing line from the simulator";
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(*served));
  const std::map<PostingKey, int> booked = BookedPostings(lines);
  long bookedTotal = 0;
  for (const auto& [key, times] : booked) bookedTotal += std::get<4>(key) * times;
  // The log and the ledger agree.
  EXPECT_EQ(AccountBalance(accounts), kOpeningBalance + bookedTotal);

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
    byAmount[std::get<4>(key)] = entry;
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
  for (const auto& [key, times] : booked) {
    if (times != 1)
      mismatches.push_back("booked " + std::to_string(times) + " times: " + Describe(key));
    if (!journalled.contains(key)) mismatches.push_back("booked, not journalled: " + Describe(key));
  }
  // A posting whose station was not killed ends as its fault says; only a
  // killed one may have no journal line at all (killed before its begun line).
  int killedBefore = 0;
  int killedInside = 0;
  for (const Posting& posting : postings) {
    const bool killed = killedAmounts.contains(posting.amount);
    const auto found = byAmount.find(posting.amount);
    if (found == byAmount.end()) {
      if (!killed) mismatches.push_back("not journalled: amount=" + std::to_string(posting.amount));
      killedBefore += killed ? 1 : 0;
      continue;
    }
    if (killed) {
      killedInside += found->second["reason"] == "unfinished" ? 1 : 0;
      continue;
    }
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
  std::printf("station %d of %d, faults:%s\n", shard + 1, kShards, drawn.c_str());
  std::printf(
      "reconciled %d postings: booked %zu, approved %d, in doubt %d (booked %d, unfinished %d), "
      "failed %d, declined %d, killed %zu (before the begun line %d, inside the call %d, after the "
      "final "
      "line %zu); mismatches %zu\n",
      static_cast<int>(postings.size()), booked.size(), outcomes["approved"], outcomes["in-doubt"],
      inDoubtBooked, unfinished, outcomes["failed"], outcomes["declined"], killedAmounts.size(),
      killedBefore, killedInside, killedAmounts.size() - killedBefore - killedInside,
      mismatches.size());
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

INSTANTIATE_TEST_SUITE_P(Stations, PluginReconcile, testing::Range(0, kShards));

}  // namespace
