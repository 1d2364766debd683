// The plug-in end to end: the station host, Velmora.dll and the project's
// ktnlink.dll against the transaction server simulator. What reached the
// server is read from the simulator's log of the decoded request.
// The simulator's header brings winsock2.h, which must come before windows.h.
#include "tools/transaction_server/simulator_process.h"

#include <gtest/gtest.h>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;
using ktn::sim::LineValue;
using ktn::sim::SimulatorProcess;

constexpr char kDemoCard[] = "6036001234567890";            // 12345 cents
constexpr char kOverdrawnCard[] = "6036009876543210";       // -150 cents
constexpr char kSwipedCard[] = "6036005555666677=2512101";  // 5000 cents

class PluginExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start((BinDir() / "transaction_server.exe").string(), "", error)) << error;
  }

  std::string SettingsFor(int32_t port, std::string_view more = "") const {
    return "[Settings]\r\nPortNumber=" + std::to_string(port) + "\r\n" + std::string(more);
  }

  // The simulator's log lines of the next count transactions.
  std::vector<std::string> Transactions(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
      const auto line = server_.NextLine("txn ", 10000);
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  static std::string Field(const std::string& line, std::string_view key) {
    return LineValue(line, key).value_or("(missing)");
  }

  SimulatorProcess server_;
};

TEST_F(PluginExchange, BalanceQueriesAndPostings) {
  const StationDir station("real", SettingsFor(server_.port()));
  const ProgramResult run =
      station.Run({"--check-record", "balance", kDemoCard, "post", kDemoCard, "-10", "post",
                   kDemoCard, "250", "balance", kDemoCard, "balance", kSwipedCard, "post",
                   kOverdrawnCard, "-10", "balance", "6036000000000000"});
  EXPECT_EQ(run.exitCode, 1u) << run.output;  // the last two were declined
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 7u) << run.output;
  const struct {
    int status;
    int balance;
    const char* message;
  } expected[] = {
      {0, 12345, ""},
      {0, 12335, "TSN: TransID=2"},
      {0, 12585, "TSN: TransID=3"},
      {0, 12585, ""},
      {0, 5000, ""},
      // Declines: the server's text; the balance it sent is not taken.
      {99, 0, "Insufficient funds."},
      {99, 0, "Card not on file."},
  };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].status, expected[i].status);
    EXPECT_EQ(reports[i].balance, expected[i].balance);
    EXPECT_EQ(reports[i].message, expected[i].message);
  }
  EXPECT_EQ(CountLines(run.output, "record: intact"), 7u) << run.output;

  const auto lines = Transactions(7);
  ASSERT_EQ(lines.size(), 7u);
  const struct {
    const char* type;
    const char* code;
    const char* amount;
  } sent[] = {{"1", "12", "0"}, {"1", "4", "10"}, {"1", "13", "250"}, {"1", "12", "0"},
              {"2", "12", "0"}, {"1", "4", "10"}, {"1", "12", "0"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(Field(lines[i], "type"), sent[i].type);
    EXPECT_EQ(Field(lines[i], "code"), sent[i].code);
    EXPECT_EQ(Field(lines[i], "amount"), sent[i].amount);
    EXPECT_EQ(Field(lines[i], "seq"), std::to_string(i + 1));
    EXPECT_EQ(Field(lines[i], "lrc"), "good");
  }
}

// The settings that the request carries, as the server decoded them: the
// port's and the customer number's low 16 bits, the bill type 0 kept.
TEST_F(PluginExchange, SettingsReachTheServer) {
  const int32_t port = 65536 + server_.port();
  const StationDir station("real",
                           SettingsFor(port,
                                       "CustomerNumber=70000\r\nTerminalID=42\r\nBillType=0\r\n"
                                       "AccountType=2\r\n"));
  const ProgramResult run = station.Run({"balance", kDemoCard});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 1u) << run.output;
  EXPECT_EQ(reports[0].status, 0);
  EXPECT_EQ(reports[0].balance, 12345);
  const auto lines = Transactions(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(lines[0], "cust"), "4464");
  EXPECT_EQ(Field(lines[0], "term"), "00042");
  EXPECT_EQ(Field(lines[0], "bill"), "0");
  EXPECT_EQ(Field(lines[0], "acct"), "2");
}

TEST_F(PluginExchange, NoServerGivesTheLibrarysConnectionError) {
  // Nothing listens on port 1 of the loopback interface.
  const StationDir station("real", SettingsFor(1));
  const ProgramResult run = station.Run({"balance", kDemoCard, "post", kDemoCard, "10"});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 2u) << run.output;
  EXPECT_TRUE(AllSay(reports, Failed("TCP/IP Socket Connection Error. 10061")));
}

// The journal against the real library and server: what each outcome class
// looks like when the money moved, or may have, or did not.
TEST_F(PluginExchange, JournalNamesWhatTheAccountMayHaveSeen) {
  const StationDir station("real", SettingsFor(server_.port(), "JournalFile=journal.log\r\n"));
  // The reply to the debit is corrupted after the server booked it.
  ASSERT_EQ(server_.Control("next fault=bad-lrc").substr(0, 2), "OK");
  const ProgramResult run =
      station.Run({"post", kDemoCard, "-10", "balance", kDemoCard, "post", kOverdrawnCard, "-10"});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 3u) << run.output;
  EXPECT_EQ(reports[0].message, "Received response - LRC Check failed.");
  EXPECT_EQ(reports[1].balance, 12335);  // the debit that the station saw fail was booked
  const auto entries = OperationEntries(station.path() / "journal.log");
  ASSERT_EQ(entries.size(), 3u);
  const struct {
    const char* kind;
    const char* code;
    const char* outcome;
  } expected[] = {
      {"post", "-11003", "in-doubt"}, {"balance", "0", "approved"}, {"post", "51", "declined"}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].at("kind"), expected[i].kind);
    EXPECT_EQ(entries[i].at("code"), expected[i].code);
    EXPECT_EQ(entries[i].at("outcome"), expected[i].outcome);
    EXPECT_EQ(entries[i].at("server"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(entries[i].at("seq"), std::to_string(i + 1));
  }
  EXPECT_EQ(entries[0].at("card"), "****7890");
  EXPECT_EQ(ReadTextFile(station.path() / "journal.log").find(kDemoCard), std::string::npos);

  // A refused connect: nothing reached any server.
  const StationDir refused("real", SettingsFor(1, "JournalFile=journal.log\r\n"));
  refused.Run({"post", kDemoCard, "-10"});
  const auto refusedEntries = OperationEntries(refused.path() / "journal.log");
  ASSERT_EQ(refusedEntries.size(), 1u);
  EXPECT_EQ(refusedEntries[0].at("code"), "-11000");
  EXPECT_EQ(refusedEntries[0].at("outcome"), "failed");
}

// AnswerTimeout reaches the library: a server silent after accepting, or
// after the request, is given up on after about 2 s, instead of holding
// the station until it closes (20 s here). Silent after the key request:
// nothing was sent; silent after the request: the posting is in doubt.
TEST_F(PluginExchange, AnswerTimeoutEndsTheWaitForASilentServer) {
  const struct {
    const char* plan;
    const char* message;
    const char* outcome;
  } cases[] = {
      {"next fault=stall-key at=0", "RSA Key receiving failed.", "failed"},
      {"next fault=silent-after-envelope",
       "TCP/IP Socket Error - Receiving from Clearing Terminal.10060", "in-doubt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    const StationDir station(
        "real", SettingsFor(server_.port(), "AnswerTimeout=2\r\nJournalFile=journal.log\r\n"));
    ASSERT_EQ(server_.Control(c.plan).substr(0, 2), "OK");
    const DWORD started = GetTickCount();
    const ProgramResult run = station.Run({"post", kDemoCard, "-10"});
    const DWORD elapsed = GetTickCount() - started;
    const auto reports = ParseReports(run.output);
    ASSERT_EQ(reports.size(), 1u) << run.output;
    EXPECT_EQ(reports[0].message, c.message);
    EXPECT_GE(elapsed, 1900u);
    EXPECT_LT(elapsed, 10000u);
    const auto entries = OperationEntries(station.path() / "journal.log");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("outcome"), c.outcome);
    const int ms = std::atoi(entries[0].at("ms").c_str());
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 4500);
    server_.NextLine("txn ", 30000);  // the held connection ends
  }
}

}  // namespace
