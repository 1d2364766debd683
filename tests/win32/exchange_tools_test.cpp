// The tools against the transaction server simulator: ktnclient's key check
// that an integrator pins a station with, the balance as the plug-in prints
// it, the exit statuses that a site check scripts on; the server's texts as
// ktnclient and the station host print them; the simulator's control commands refused without
// --control, and its ledger under a fleet of stations posting at once.
#include <winsock2.h>

#include "plugin_test_support.h"

#include <gtest/gtest.h>

#include "common/card_mask.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "simulator_suite.h"
#include "tools/transaction_server/simulator_process.h"

namespace ktn {
namespace {

using plugin_test::BinDir;
using plugin_test::Lines;
using plugin_test::ParseReports;
using plugin_test::ProgramResult;
using plugin_test::RunProgram;
using plugin_test::StationDir;
using plugin_test::TempDir;
using plugin_test::WriteTextFile;
using sim::LineValue;

ProgramResult Ktnclient(const std::vector<std::string>& arguments) {
  return RunProgram(BinDir() / "ktnclient.exe", arguments, BinDir(), 60000);
}

// The value after "name:" on its line of ktnclient's output.
std::string Field(const std::string& output, const std::string& name) {
  const std::size_t at = output.find(name + ":");
  if (at == std::string::npos) return "(no " + name + ")";
  const std::size_t from = output.find_first_not_of(' ', at + name.size() + 1);
  return output.substr(from, output.find_first_of("\r\n", from) - from);
}

class Tools : public test::SimulatorSuite {
 protected:
  static std::string Port() { return std::to_string(simulator_->port()); }
};

// The check prints the SHA-256 that the simulator announced for its key,
// and sends nothing after the key request: no account is touched.
TEST_F(Tools, CheckPrintsTheKeyThatAStationPins) {
  ASSERT_EQ(simulator_->keySha256().size(), 64u);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"check", "--port", Port()},
        std::vector<std::string>{"check", "127.0.0.1", "--port", Port()}}) {
    const ProgramResult r = Ktnclient(arguments);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(Field(r.output, "key"), "2048 bits") << r.output;
    EXPECT_EQ(Field(r.output, "sha256"), simulator_->keySha256()) << r.output;
    EXPECT_GE(std::stol(Field(r.output, "ms")), 0) << r.output;
    const std::string line = simulator_->NextLine("txn ", 30000).value_or("");
    EXPECT_EQ(LineValue(line, "keyreq"), "exact") << line;
    EXPECT_EQ(LineValue(line, "envelope"), "none") << line;
    EXPECT_EQ(LineValue(line, "wait"), "closed") << line;
  }
}

TEST_F(Tools, CheckFailsForAKeyTheLibraryRefusesAndForNoServer) {
  ASSERT_EQ(simulator_->Control("next keybits=512"), "OK");
  const ProgramResult weak = Ktnclient({"check", "--port", Port()});
  EXPECT_EQ(weak.exitCode, 1u) << weak.output;
  EXPECT_NE(weak.output.find("not usable"), std::string::npos) << weak.output;
  EXPECT_EQ(weak.output.find("sha256"), std::string::npos) << weak.output;
  EXPECT_TRUE(simulator_->NextLine("txn ", 30000));

  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const uint16_t closed = sim::FreeLoopbackPort();
  WSACleanup();
  const ProgramResult none = Ktnclient({"check", "--port", std::to_string(closed)});
  EXPECT_EQ(none.exitCode, 1u) << none.output;
  EXPECT_NE(none.output.find("cannot connect"), std::string::npos) << none.output;
}

TEST_F(Tools, ExitStatuses) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string plan;
    DWORD exitCode;
  };
  const Case cases[] = {
      {"approved balance query", {"balance", "6036001234567890", "--port", Port()}, "", 0},
      {"declined: card not on file", {"balance", "6036000000000001", "--port", Port()}, "", 1},
      {"library failure: reply fails its check",
       {"balance", "6036001234567890", "--port", Port()},
       "fault=bad-lrc",
       1},
      {"declined debit", {"post", "6036009876543210", "-1", "--port", Port()}, "", 1},
      {"no command", {}, "", 2},
      {"unknown command", {"refund", "6036001234567890"}, "", 2},
      {"post without an amount", {"post", "6036001234567890"}, "", 2},
      {"post of 0 cents", {"post", "6036001234567890", "0"}, "", 2},
      {"option without its value", {"balance", "6036001234567890", "--port"}, "", 2},
      {"check with two addresses", {"check", "127.0.0.1", "127.0.0.2"}, "", 2},
      {"check with a port out of range", {"check", "--port", "65536"}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.plan.empty()) {
      ASSERT_EQ(simulator_->Control("next " + c.plan), "OK");
    }
    const ProgramResult r = Ktnclient(c.arguments);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    if (c.exitCode == 2) {
      EXPECT_NE(r.output.find("usage: ktnclient"), std::string::npos) << r.output;
    } else {
      EXPECT_TRUE(simulator_->NextLine("txn ", 30000));
    }
  }
}

// A posting that failed after its request may have reached the server is
// printed as in doubt, never as merely not approved; a failure before that,
// a decline and any balance query are not in doubt.
TEST_F(Tools, APostingThatMayHaveBeenBookedIsInDoubt) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* plan;
    const char* result;
  };
  const std::vector<std::string> post = {"post", "6036001234567890", "1", "--port", Port()};
  const std::vector<std::string> balance = {"balance", "6036001234567890", "--port", Port()};
  const char* const inDoubt = "0 (in doubt: the posting may have been booked)";
  const Case cases[] = {
      {"posting approved", post, "", "1 (approved)"},
      {"posting whose reply fails its check", post, "fault=bad-lrc", inDoubt},
      {"posting reset after its request", post, "fault=reset-after-envelope", inDoubt},
      {"posting closed after its request", post, "fault=close-after-envelope", inDoubt},
      {"posting refused before its request: key unusable", post, "fault=garbage-key",
       "0 (not approved)"},
      {"posting declined",
       {"post", "6036009876543210", "-1", "--port", Port()},
       "",
       "0 (not approved)"},
      {"balance query whose reply fails its check", balance, "fault=bad-lrc", "0 (not approved)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.plan != '\0') {
      ASSERT_EQ(simulator_->Control(std::string("next ") + c.plan), "OK");
    }
    const ProgramResult r = Ktnclient(c.arguments);
    EXPECT_EQ(Field(r.output, "result"), c.result) << r.output;
    EXPECT_EQ(r.exitCode, std::string_view(c.result).starts_with("1") ? 0u : 1u) << r.output;
    EXPECT_TRUE(simulator_->NextLine("txn ", 30000));
  }
}

// The balance is printed as the plug-in's test panel prints it, exactly,
// even where no positive counterpart exists.
TEST_F(Tools, BalanceAsThePlugInPrintsIt) {
  struct Case {
    const char* balance;
    const char* shown;
  };
  for (const Case& c : {Case{"-2147483648", "-2147483648 (-21474836.48)"},
                        Case{"2147483647", "2147483647 (21474836.47)"}, Case{"-5", "-5 (-0.05)"},
                        Case{"0", "0 (0.00)"}}) {
    SCOPED_TRACE(c.balance);
    ASSERT_EQ(simulator_->Control(std::string("next balance=") + c.balance), "OK");
    const ProgramResult r = Ktnclient({"balance", "6036001234567890", "--port", Port()});
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(Field(r.output, "balance"), c.shown) << r.output;
    EXPECT_TRUE(simulator_->NextLine("txn ", 30000));
  }
}

// A server's message with escape sequences (ESC[2J, an 8-bit CSI, NEL,
// U+2028 in UTF-8, DEL, a tab) reaches neither terminal raw: ktnclient and
// the station host print each such byte as \xHH, and nothing else changes.
TEST_F(Tools, ServerTextsArePrintedEscaped) {
  const std::string plan =
      "status=F code=14 message=%1B[2J%9B31mPaid%7F%C2%85%E2%80%A8%09a%5Cb text1=%1B]0;x%07";
  const std::string shown = R"(\x1B[2J\x9B31mPaid\x7F\xC2\x85\xE2\x80\xA8\x09a\b)";
  const auto onlyPrintable = [](const std::string& output) {
    return std::all_of(output.begin(), output.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte >= 0x20 && byte < 0x7F) || c == '\r' || c == '\n';
    });
  };

  ASSERT_EQ(simulator_->Control("next " + plan), "OK");
  const ProgramResult client = Ktnclient({"balance", "6036001234567890", "--port", Port()});
  EXPECT_EQ(client.exitCode, 1u) << client.output;
  EXPECT_EQ(Field(client.output, "message"), shown) << client.output;
  EXPECT_EQ(Field(client.output, "replyText1"), R"(\x1B]0;x\x07)") << client.output;
  EXPECT_TRUE(onlyPrintable(client.output)) << client.output;
  EXPECT_TRUE(simulator_->NextLine("txn ", 30000));

  const StationDir station("real", "[Settings]\r\nPortNumber=" + Port() + "\r\n");
  ASSERT_EQ(simulator_->Control("next " + plan), "OK");
  const ProgramResult host = station.Run({"balance", "6036001234567890"});
  EXPECT_EQ(host.exitCode, 1u) << host.output;
  const auto reports = ParseReports(host.output);
  ASSERT_EQ(reports.size(), 1u) << host.output;
  EXPECT_EQ(reports[0].status, 99);
  EXPECT_EQ(reports[0].message, shown);
  EXPECT_TRUE(onlyPrintable(host.output)) << host.output;
  EXPECT_TRUE(simulator_->NextLine("txn ", 30000));
}

// A server that quotes the card it answers for (the simulator's echo puts the
// decoded request, card ID and all, into the message and both texts): the
// tools and the journal show the card masked there too, never whole.
TEST_F(Tools, ACardQuotedByTheServerIsShownMasked) {
  const std::string card = "6036001234567890";
  ASSERT_EQ(simulator_->Control("next echo=1"), "OK");
  const ProgramResult client = Ktnclient({"balance", card, "--port", Port()});
  EXPECT_NE(Field(client.output, "message").find("****7890"), std::string::npos)
      << common::MaskCardIn(client.output, card);
  EXPECT_EQ(client.output.find(card), std::string::npos)
      << "the whole card at offset " << client.output.find(card);
  EXPECT_TRUE(simulator_->NextLine("txn ", 30000));

  const StationDir station(
      "real", "[Settings]\r\nPortNumber=" + Port() + "\r\nJournalFile=journal.log\r\n");
  // Declined, so that the station is shown the server's message.
  ASSERT_EQ(simulator_->Control("next status=F code=14 echo=1"), "OK");
  const ProgramResult host = station.Run({"balance", card});
  const auto reports = ParseReports(host.output);
  ASSERT_EQ(reports.size(), 1u) << common::MaskCardIn(host.output, card);
  EXPECT_NE(reports[0].message.find("****7890"), std::string::npos)
      << common::MaskCardIn(host.output, card);
  EXPECT_EQ(host.output.find(card), std::string::npos)
      << "the whole card at offset " << host.output.find(card);
  const std::string journal = plugin_test::ReadTextFile(station.path() / "journal.log");
  EXPECT_NE(journal.find("****7890"), std::string::npos) << common::MaskCardIn(journal, card);
  EXPECT_EQ(journal.find(card), std::string::npos)
      << "the whole card at offset " << journal.find(card);
  EXPECT_TRUE(simulator_->NextLine("txn ", 30000));
}

// Started without --control, the simulator refuses every command that would
// change its answers, says so in its log, and serves as if none had come;
// ping and quit (what --stop sends) still work.
TEST(SimulatorControl, CommandsThatChangeAnswersNeedTheSwitch) {
  sim::SimulatorProcess simulator;
  std::string error;
  ASSERT_TRUE(simulator.Start(sim::ProgramFolder() + "transaction_server.exe", "", error, 30000,
                              sim::SimulatorProcess::ControlCommands::kRefused))
      << error;
  struct Case {
    const char* command;
    const char* answer;  // its beginning
  };
  for (const Case& c : {Case{"next status=T balance=99999999 code=0", "ERR refused"},
                        Case{"next fault=bad-lrc", "ERR refused"}, Case{"clear", "ERR refused"},
                        Case{"ping", "OK transactions=0"}}) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(simulator.Control(c.command).starts_with(c.answer));
    const std::string logged = simulator.NextLine("ctl ", 30000).value_or("(none)");
    EXPECT_TRUE(logged.find(std::string("-> ") + c.answer) != std::string::npos) << logged;
  }
  // An account not on file is declined: no plan was taken.
  const std::string port = std::to_string(simulator.port());
  const ProgramResult r = Ktnclient({"balance", "6036000000000001", "--port", port});
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  EXPECT_EQ(Field(r.output, "resultCode"), "14") << r.output;
  const std::string line = simulator.NextLine("txn ", 30000).value_or("");
  EXPECT_EQ(LineValue(line, "fault"), std::nullopt) << line;
  EXPECT_EQ(simulator.Stop(), 0u);
}

// The simulator run until its stdin (none) ends, with arguments: its exit
// status and output.
ProgramResult SimulatorOnce(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{"--port", "0", "--stop-on-eof"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(BinDir() / "transaction_server.exe", all, BinDir(), 120000);
}

// Whether the access list of file lets nobody in but its owner, this user
// (and the system's own account, which Wine names in every list it reports).
::testing::AssertionResult ForItsOwnerOnly(const std::string& file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return ::testing::AssertionFailure() << "no security information for " << file;
  }
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, LocalFree);
  platform::UniqueKernelHandle token;
  std::vector<BYTE> user(256);
  DWORD size = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()) ||
      !GetTokenInformation(token.get(), TokenUser, user.data(), static_cast<DWORD>(user.size()),
                           &size)) {
    return ::testing::AssertionFailure() << "no token user";
  }
  const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  if (owner == nullptr || !EqualSid(owner, self)) {
    return ::testing::AssertionFailure() << "its owner is not this user";
  }
  if (dacl == nullptr) return ::testing::AssertionFailure() << "no access list: open to all";
  bool selfAllowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return ::testing::AssertionFailure() << "entry " << i;
    const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = const_cast<DWORD*>(&entry->SidStart);
    selfAllowed = selfAllowed || EqualSid(sid, self);
    if (!EqualSid(sid, self) && !IsWellKnownSid(sid, WinLocalSystemSid)) {
      char* text = nullptr;
      ConvertSidToStringSidA(sid, &text);
      const std::string name = text != nullptr ? text : "?";
      LocalFree(text);
      return ::testing::AssertionFailure() << "entry " << i << " lets " << name << " in";
    }
  }
  if (!selfAllowed) return ::testing::AssertionFailure() << "not even its owner may read it";
  return ::testing::AssertionSuccess();
}

// --key FILE: a missing file gets a new pair, written for its owner only;
// the next start loads it and answers with the same key; the length is the
// file's. A file that holds no key pair stops the simulator and stays as it
// was.
TEST(SimulatorKey, KeptInItsFile) {
  const TempDir dir;
  const std::string file = (dir.path() / "server.key").string();
  const ProgramResult made = SimulatorOnce({"--key", file});
  EXPECT_EQ(made.exitCode, 0u) << made.output;
  EXPECT_NE(made.output.find("key: made, written to " + file), std::string::npos) << made.output;
  const std::size_t at = made.output.find(" key 2048 bits sha256 ");
  ASSERT_NE(at, std::string::npos) << made.output;
  const std::string sha256 = made.output.substr(at + 22, 64);
  EXPECT_TRUE(ForItsOwnerOnly(file));

  for (const char* bits : {"2048", "1024"}) {
    SCOPED_TRACE(bits);
    const ProgramResult loaded = SimulatorOnce({"--key-bits", bits, "--key", file});
    EXPECT_EQ(loaded.exitCode, 0u) << loaded.output;
    EXPECT_NE(loaded.output.find("key: loaded from " + file), std::string::npos) << loaded.output;
    EXPECT_NE(loaded.output.find(" key 2048 bits sha256 " + sha256), std::string::npos)
        << loaded.output;
  }
  const std::string shorter = (dir.path() / "short.key").string();
  const ProgramResult shorterMade = SimulatorOnce({"--key-bits", "1024", "--key", shorter});
  EXPECT_NE(shorterMade.output.find(" key 1024 bits sha256 "), std::string::npos)
      << shorterMade.output;

  for (const char* contents : {"not a key", ""}) {
    SCOPED_TRACE(contents);
    const std::string other = (dir.path() / "other.key").string();
    WriteTextFile(other, contents);
    const ProgramResult refused = SimulatorOnce({"--key", other});
    EXPECT_EQ(refused.exitCode, 2u) << refused.output;
    EXPECT_NE(refused.output.find(other + " holds no key pair"), std::string::npos)
        << refused.output;
    EXPECT_EQ(plugin_test::ReadTextFile(other), contents);
  }
  const ProgramResult noFolder = SimulatorOnce({"--key", (dir.path() / "no" / "k").string()});
  EXPECT_EQ(noFolder.exitCode, 2u) << noFolder.output;
}

// 16 stations (processes) post at once against one simulator with an
// accounts file: every approved posting is booked once (the balances move by
// their sum, in memory and in the file), no transaction number is given
// twice, and none fails.
TEST(SimulatorLedger, SixteenStationsAtOnceLoseAndDoubleNothing) {
  const TempDir dir;
  const std::string accounts = (dir.path() / "accounts.txt").string();
  WriteTextFile(accounts, "12345 6036001234567890\r\n-150 6036009876543210\r\n");
  sim::SimulatorProcess simulator;
  std::string error;
  ASSERT_TRUE(simulator.Start(sim::ProgramFolder() + "transaction_server.exe",
                              "--accounts \"" + accounts + "\"", error, 30000,
                              sim::SimulatorProcess::ControlCommands::kRefused))
      << error;
  constexpr int kStations = 16;
  constexpr int kEach = 12;
  const ProgramResult bench =
      RunProgram(BinDir() / "ktn_bench.exe",
                 {"--stations", std::to_string(kStations), "--transactions", std::to_string(kEach),
                  "--port", std::to_string(simulator.port())},
                 BinDir(), 200000);
  ASSERT_FALSE(bench.timedOut) << bench.output;
  EXPECT_EQ(bench.exitCode, 0u) << bench.output;
  const std::string figures = bench.output.substr(0, bench.output.find_first_of("\r\n"));
  EXPECT_EQ(LineValue(figures, "stations"), std::to_string(kStations)) << bench.output;
  EXPECT_EQ(LineValue(figures, "transactions"), std::to_string(kStations * kEach)) << bench.output;
  EXPECT_EQ(LineValue(figures, "failed"), "0") << bench.output;
  // Every station posts kEach / 2 credits of 1 to 9 cents.
  long long posted = 0;
  for (int i = 0; i < kStations; ++i) {
    for (int k = 1; k < kEach; k += 2) posted += 1 + (i + k) % 9;
  }
  const std::string ledger = "ledger: approved postings " + std::to_string(posted) +
                             " cents, balances changed by " + std::to_string(posted) +
                             " cents: exact";
  EXPECT_NE(bench.output.find(ledger), std::string::npos) << bench.output;

  // The fleet's transactions and the bench's four balance queries, each
  // numbered once: 1 to their count.
  std::set<long> numbers;
  constexpr int kAll = kStations * kEach + 4;
  for (int i = 0; i < kAll; ++i) {
    const std::string line = simulator.NextLine("txn ", 30000).value_or("");
    ASSERT_FALSE(line.empty()) << "after " << i << " lines";
    EXPECT_EQ(LineValue(line, "status"), "T") << line;
    numbers.insert(std::stol(LineValue(line, "number").value_or("0")));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kAll));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kAll);
  EXPECT_EQ(simulator.Stop(), 0u);

  std::ifstream file(accounts, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  long long sum = 0;
  for (const std::string& line : Lines(text.str())) {
    if (line.empty() || line[0] == '#') continue;
    sum += std::stoll(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(sum, 12345 - 150 + posted) << text.str();
}

}  // namespace
}  // namespace ktn
