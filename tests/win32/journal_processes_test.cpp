// One journal, several processes: the station host and its bare twin
// (which loads the plug-in the same way) write one journal at once. Every
// op is given once across them, lines never overwrite one another, and a
// load finishes as unfinished only the postings whose process has ended:
// one still running in another process (whichever started first) is left
// alone, one whose process cannot be told stays begun. Then two stations
// post at once under random kills: every posting that reached the library
// ends approved or in doubt, and none is finished by the other station.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/support/journal_fixture.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kJournalSettings[] = "[Settings]\r\nJournalFile=journal.log\r\n";
constexpr DWORD kLimitMs = 60000;

// The journal's operation lines, begun ones too, by op; each op's lines in
// order.
std::map<std::string, std::vector<JournalEntry>> LinesByOp(const fs::path& journal) {
  std::map<std::string, std::vector<JournalEntry>> byOp;
  for (JournalEntry& entry : OperationEntries(journal, true)) byOp[entry["op"]].push_back(entry);
  return byOp;
}

std::size_t Unfinished(const fs::path& journal) {
  std::size_t count = 0;
  for (const JournalEntry& entry : OperationEntries(journal)) {
    count += entry.count("reason") != 0 && entry.at("reason") == "unfinished" ? 1 : 0;
  }
  return count;
}

TEST(JournalProcesses, APostingRunningInAnotherProcessIsLeftAlone) {
  for (const auto& [first, second] : {std::pair("station.exe", "station-bare.exe"),
                                      std::pair("station-bare.exe", "station.exe")}) {
    SCOPED_TRACE(first);
    const StationDir station("fake_ktnlink.dll", kJournalSettings);
    const fs::path journal = station.path() / "journal.log";
    const HeldPosting hold;
    ChildProgram running(station.path() / first, {"post", hold.card(), "-10"}, station.path());
    ASSERT_TRUE(hold.WaitHeld(running));
    // Another process loads and posts while the first one's posting runs.
    const ProgramResult other = station.Run({"balance", "1234", "post", "1234", "-5"}, second);
    EXPECT_EQ(other.exitCode, 0u) << other.output;
    EXPECT_EQ(Unfinished(journal), 0u);
    hold.Release();
    const ProgramResult held = running.Finish(kLimitMs);
    EXPECT_EQ(held.exitCode, 0u) << held.output;

    std::vector<std::string> ops;
    for (const auto& [op, lines] : LinesByOp(journal)) {
      std::string outcomes;
      for (const JournalEntry& line : lines) outcomes += " " + line.at("outcome");
      ops.push_back(op + ":" + lines.front().at("kind") + outcomes);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"1:post begun approved", "2:balance approved",
                                             "3:post begun approved"}));
  }
}

// Killed inside the call: the next load (of either program) ends it, once.
// A begun line whose process cannot be told (the last release's, without
// one) stays begun: the report lists it as unfinished.
TEST(JournalProcesses, APostingWhoseProcessEndedIsFinishedByTheNextLoadOnce) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  const fs::path journal = station.path() / "journal.log";
  WriteTextFile(journal, "# Velmora journal 1\r\n" + Begun("2026-12-19 10:00:00.000", 40, "-4"));
  const HeldPosting hold;
  ChildProgram running(station.path() / "station.exe", {"post", hold.card(), "-10"},
                       station.path());
  ASSERT_TRUE(hold.WaitHeld(running));
  station.Run({"balance", "1234"}, "station-bare.exe");
  EXPECT_EQ(Unfinished(journal), 0u);
  ASSERT_TRUE(TerminateProcess(running.process(), 1));
  running.Finish(kLimitMs);
  station.Run({"balance", "1234"}, "station-bare.exe");
  station.Run({"balance", "1234"});
  const auto byOp = LinesByOp(journal);
  ASSERT_EQ(byOp.at("41").size(), 2u);
  EXPECT_EQ(byOp.at("41")[1].at("outcome"), "in-doubt");
  EXPECT_EQ(byOp.at("41")[1].at("reason"), "unfinished");
  EXPECT_EQ(byOp.at("41")[1].at("process"), ProcessText(running));
  EXPECT_EQ(byOp.at("40").size(), 1u);
  EXPECT_EQ(Unfinished(journal), 1u);
}

// A station program: one process after another, each posting a few
// amounts of its own, some killed at a random moment.
struct StationRun {
  std::vector<int> amounts;
  bool killed = false;
  std::string process;  // as its begun lines name it
};

std::vector<StationRun> RunStation(const StationDir& station, const char* program, int first,
                                   uint32_t seed) {
  constexpr int kProcesses = 8;
  constexpr int kPostingsEach = 60;
  std::mt19937 random(seed);
  std::vector<StationRun> runs;
  for (int p = 0; p < kProcesses; ++p) {
    StationRun run;
    std::vector<std::string> arguments;
    for (int i = 0; i < kPostingsEach; ++i) {
      run.amounts.push_back(-(first + p * kPostingsEach + i));
      // Mostly back to back, so that the two stations write at once; one
      // in six slower, so that kills land inside calls.
      const std::string card =
          (i % 6 == 0 ? "SLOW-" : "CARD-") + std::to_string(-run.amounts.back());
      arguments.insert(arguments.end(), {"post", card, std::to_string(run.amounts.back())});
    }
    ChildProgram child(station.path() / program, arguments, station.path());
    const bool kill = random() % 3 == 0;
    if (kill) {
      // Anywhere in its life: before, inside or after a posting's call.
      Sleep(random() % 400);
      run.killed = TerminateProcess(child.process(), 1) != 0;
    }
    const ProgramResult result = child.Finish(kLimitMs);
    run.process = ProcessText(child);
    run.killed = run.killed && result.exitCode == 1;
    if (!kill) {
      EXPECT_EQ(result.exitCode, 0u) << result.output;
    }
    runs.push_back(run);
  }
  return runs;
}

TEST(JournalProcesses, TwoStationsPostingAtOnceUnderKillsLoseNothing) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  const fs::path journal = station.path() / "journal.log";
  std::vector<StationRun> bare;
  std::thread other([&] { bare = RunStation(station, "station-bare.exe", 1000, 7); });
  std::vector<StationRun> runs = RunStation(station, "station.exe", 1, 20261218);
  other.join();
  runs.insert(runs.end(), bare.begin(), bare.end());
  station.Run({"balance", "1234"});  // ends what the last kills cut off

  // Every op once: one posting's lines each, a begun line at most, and one
  // final line.
  std::map<int, std::string> opOfAmount;
  std::map<std::string, std::string> processOfOp;
  for (const auto& [op, lines] : LinesByOp(journal)) {
    SCOPED_TRACE("op=" + op);
    if (lines.front().at("kind") != "post") continue;
    const int amount = std::stoi(lines.front().at("amount"));
    EXPECT_TRUE(opOfAmount.emplace(amount, op).second) << "amount " << amount << " twice";
    std::size_t begun = 0;
    for (const JournalEntry& line : lines) {
      EXPECT_EQ(std::stoi(line.at("amount")), amount);
      begun += line.at("outcome") == "begun" ? 1 : 0;
    }
    EXPECT_LE(begun, 1u);
    EXPECT_EQ(lines.size(), begun + 1);
    if (begun == 1) processOfOp[op] = lines.front().at("process");
  }
  // Each posting that reached the library ends approved, or in doubt when
  // its own process was killed: never finished while its process ran.
  std::map<std::string, bool> killedProcess;
  for (const StationRun& run : runs) killedProcess[run.process] = run.killed;
  std::size_t reached = 0;
  std::size_t unfinished = 0;
  const auto byOp = LinesByOp(journal);
  for (const Call& make : station.Makes()) {
    if (make.at("transactionCode") == "12") continue;  // the last load's balance query
    const int amount = -std::stoi(make.at("amount"));
    SCOPED_TRACE("amount " + std::to_string(amount));
    ++reached;
    const auto op = opOfAmount.find(amount);
    ASSERT_NE(op, opOfAmount.end()) << "reached the library without a journal line";
    const JournalEntry& last = byOp.at(op->second).back();
    ASSERT_TRUE(processOfOp.contains(op->second)) << "no begun line";
    const bool killed = killedProcess.at(processOfOp.at(op->second));
    if (last.at("outcome") == "in-doubt") {
      ++unfinished;
      EXPECT_EQ(last.at("reason"), "unfinished");
      EXPECT_TRUE(killed) << "finished while its process ran";
    } else {
      EXPECT_EQ(last.at("outcome"), "approved");
    }
  }
  // Every posting of a process not killed reached the library.
  std::size_t killed = 0;
  for (const StationRun& run : runs) {
    killed += run.killed ? 1 : 0;
    if (run.killed) continue;
    for (const int amount : run.amounts) EXPECT_TRUE(opOfAmount.contains(amount)) << amount;
  }
  std::printf(
      "%zu processes (%zu killed), %zu postings reached the library, %zu of them ended "
      "unfinished, %zu ops\n",
      runs.size(), killed, reached, unfinished, byOp.size());
}

}  // namespace
