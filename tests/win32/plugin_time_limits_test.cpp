// The plug-in's time limits at their defaults, in real time, through the
// station host, Velmora.dll and the project's ktnlink.dll: with none
// written in Velmora.ini every call ends (10 s to connect, 30 s for each
// whole answer, the key and the reply), so that no server holds a posting
// for more than about 70 s; a written 0 is still no limit. The cases take
// up to a minute each and run side by side, one station program and one
// server each.
// The simulator's header brings winsock2.h, which must come before windows.h.
#include "tools/transaction_server/simulator_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loopback_relay.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;
using ktn::sim::SimulatorProcess;
using ktn::test::Pace;
using ktn::test::PacedRelay;
using ktn::test::UnacceptedListener;

constexpr char kDemoCard[] = "6036001234567890";

// What the station's port leads to.
enum class Server {
  kSimulator,   // the simulator, with plan as its next transaction
  kTrickling,   // the simulator behind a relay that paces its answers
  kUnaccepted,  // a listener whose connects hang
};

struct LimitCase {
  const char* what;
  const char* limits;  // written into Velmora.ini; "" the defaults
  Server server;
  const char* plan;  // kSimulator: its plan
  Pace key;          // kTrickling: the pace of the key and the reply
  Pace reply;
  const char* code;  // the posting's line: code, outcome, ms
  const char* outcome;
  int atLeastMs;
  int belowMs;
};

// A key of 2048 bits (276 bytes) in six pieces 1.5 s apart, whole after
// 7.5 s (the simulator waits 10 s for the request after its key). The
// reply's first piece comes 25 s after the request, the next 7 s later:
// the default answer limit cuts it at 30 s (38 s in all); without it the
// reply would run until 30 s after its first byte (63 s in all).
constexpr Pace kTrickledKey{46, 1500, 0};
constexpr Pace kTrickledReply{8, 7000, 25000};

const LimitCase kCases[] = {
    {"silent after accepting",
     "",
     Server::kSimulator,
     "fault=stall-key at=0 hold=120000",
     {},
     {},
     "-11011",
     "failed",
     29900,
     40000},
    {"silent after the request",
     "",
     Server::kSimulator,
     "fault=silent-after-envelope hold=120000",
     {},
     {},
     "-11002",
     "in-doubt",
     29900,
     40000},
    {"a key and a reply that trickle", "", Server::kTrickling, "", kTrickledKey, kTrickledReply,
     "-11003", "in-doubt", 37000, 50000},
    {"a connect never accepted",
     "",
     Server::kUnaccepted,
     "",
     {},
     {},
     "-11000",
     "failed",
     9900,
     20000},
    // The server closes after 45 s: only then does the posting end.
    {"no limits, written as 0",
     "ConnectTimeout=0\r\nAnswerTimeout=0\r\n",
     Server::kSimulator,
     "fault=stall-key at=0 hold=45000",
     {},
     {},
     "-11011",
     "failed",
     44900,
     90000},
};

// One case's server, station and posting, started at once.
class RunningCase {
 public:
  explicit RunningCase(const LimitCase& c) : case_(c) {
    std::string error;
    uint16_t port = 0;
    if (c.server == Server::kUnaccepted) {
      unaccepted_ = std::make_unique<UnacceptedListener>();
      port = unaccepted_->port();
    } else {
      ready_ = simulator_.Start((BinDir() / "transaction_server.exe").string(), "", error);
      if (!ready_) ADD_FAILURE() << c.what << ": " << error;
      if (c.server == Server::kSimulator) {
        ready_ = ready_ && simulator_.Control(std::string("next ") + c.plan).starts_with("OK");
        port = simulator_.port();
      } else {
        relay_ = std::make_unique<PacedRelay>(simulator_.port(), c.key, c.reply);
        port = relay_->port();
      }
    }
    station_.emplace("real", "[Settings]\r\nJournalFile=journal.log\r\nPortNumber=" +
                                 std::to_string(port) + "\r\n" + c.limits);
    program_.emplace(station_->path() / "station.exe",
                     std::vector<std::string>{"post", kDemoCard, "-10"}, station_->path());
  }

  void Check() {
    SCOPED_TRACE(case_.what);
    const ProgramResult run = program_->Finish(180000);
    ASSERT_FALSE(run.timedOut) << run.output;
    const auto entries = OperationEntries(station_->path() / "journal.log");
    ASSERT_EQ(entries.size(), 1u) << run.output;
    JournalEntry entry = entries[0];
    EXPECT_EQ(entry["code"], case_.code);
    EXPECT_EQ(entry["outcome"], case_.outcome);
    const int ms = std::atoi(entry["ms"].c_str());
    EXPECT_GE(ms, case_.atLeastMs);
    EXPECT_LT(ms, case_.belowMs);
    if (std::string(case_.limits).empty()) {
      const std::string journal = ReadTextFile(station_->path() / "journal.log");
      EXPECT_NE(journal.find(" connect-timeout=10(default) answer-timeout=30(default) "),
                std::string::npos)
          << journal;
    }
  }

 private:
  const LimitCase& case_;
  bool ready_ = true;
  SimulatorProcess simulator_;
  std::unique_ptr<UnacceptedListener> unaccepted_;
  std::unique_ptr<PacedRelay> relay_;
  std::optional<StationDir> station_;
  std::optional<ChildProgram> program_;
};

TEST(PluginTimeLimits, EveryPostingEndsByDefault) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  std::vector<std::unique_ptr<RunningCase>> running;
  for (const LimitCase& c : kCases) running.push_back(std::make_unique<RunningCase>(c));
  for (const auto& c : running) c->Check();
  running.clear();
  WSACleanup();
}

}  // namespace
