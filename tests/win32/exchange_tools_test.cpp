// ktnclient against the transaction server simulator: the key check that an
// integrator pins a station with, the balance as the plug-in prints it,
// and the exit statuses that a site check scripts on.
#include <winsock2.h>

#include "plugin_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/simulator_suite.h"
#include "tools/transaction_server/simulator_process.h"

namespace ktn {
namespace {

using plugin_test::BinDir;
using plugin_test::ProgramResult;
using plugin_test::RunProgram;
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

}  // namespace
}  // namespace ktn
