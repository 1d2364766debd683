// What the card operations put into the TransactionRequest and what they
// make of the answer, seen through a fake ktnlink.dll that records every
// request and answers by card ID.
#include <gtest/gtest.h>

#include <bit>
#include <regex>
#include <string>

#include "include/ktn_records.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

// The balance query's code as the fake library logs it.
const std::string kBalanceCode = std::to_string(KTN_TRANSACTION_BALANCE);

struct AmountCase {
  const char* amount;      // as the station host takes it
  const char* code;        // transactionCode sent, or null: nothing sent
  const char* sentAmount;  // amount sent
};

TEST(PluginRequest, AmountsGiveTransactionCodeAndMagnitude) {
  const AmountCase cases[] = {
      {"250", "13", "250"},
      {"-10", "4", "10"},
      {"1", "13", "1"},
      {"2147483647", "13", "2147483647"},
      {"-2147483647", "4", "2147483647"},
      {"0", nullptr, nullptr},
      // No magnitude in 32 bits: refused like 0.
      {"-2147483648", nullptr, nullptr},
  };
  for (const AmountCase& c : cases) {
    SCOPED_TRACE(c.amount);
    const StationDir station;
    const ProgramResult run = station.Run({"--check-record", "post", "1234", c.amount});
    const auto reports = ParseReports(run.output);
    ASSERT_EQ(reports.size(), 1u) << run.output;
    EXPECT_EQ(CountLines(run.output, "record: intact"), 1u) << run.output;
    const auto makes = station.Makes();
    if (c.code == nullptr) {
      EXPECT_EQ(OutcomeOf(reports[0]), Failed("Invalid amount specified."));
      EXPECT_TRUE(makes.empty());
      continue;
    }
    EXPECT_EQ(OutcomeOf(reports[0]), (Outcome{0, 12345, "TSN: TransID=1"}));
    ASSERT_EQ(makes.size(), 1u);
    EXPECT_TRUE(Has(makes[0], {{"transactionCode", c.code}, {"amount", c.sentAmount}}));
  }
}

TEST(PluginRequest, BalanceQueryIsCode12WithAmount0AndKeepsMessageEmpty) {
  const StationDir station;
  const ProgramResult run = station.Run({"--check-record", "balance", "6036001234567890"});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 1u) << run.output;
  EXPECT_EQ(OutcomeOf(reports[0]), (Outcome{0, 12345, ""}));
  EXPECT_EQ(CountLines(run.output, "record: intact"), 1u) << run.output;
  const auto makes = station.Makes();
  ASSERT_EQ(makes.size(), 1u);
  EXPECT_TRUE(
      Has(makes[0],
          {{"transactionCode", kBalanceCode}, {"amount", "0"}, {"cardID", "6036001234567890"}}));
}

// Every field that comes from neither the card nor the amount, with the
// default settings (no Velmora.ini); the date and time from the clock.
TEST(PluginRequest, FixedFieldsDefaultSettingsAndClockTexts) {
  const StationDir station;
  SYSTEMTIME before{};
  GetLocalTime(&before);
  const ProgramResult run = station.Run({"balance", "1234", "post", "1234", "-10"});
  SYSTEMTIME after{};
  GetLocalTime(&after);
  ASSERT_EQ(ParseReports(run.output).size(), 2u) << run.output;
  const auto makes = station.Makes();
  ASSERT_EQ(makes.size(), 2u);
  char today[16], tomorrow[16];
  std::snprintf(today, sizeof today, "%04d%02d%02d", before.wYear, before.wMonth, before.wDay);
  std::snprintf(tomorrow, sizeof tomorrow, "%04d%02d%02d", after.wYear, after.wMonth, after.wDay);
  for (const Call& make : makes) {
    EXPECT_EQ(make.at("address"), "127.0.0.1");
    EXPECT_EQ(make.at("port"), "21793");
    EXPECT_EQ(make.at("accountType"), "0");
    EXPECT_EQ(make.at("customerNumber"), "1");
    EXPECT_EQ(make.at("terminalID"), "1");
    EXPECT_EQ(make.at("billType"), "6");
    EXPECT_EQ(make.at("auxText1"), "");
    EXPECT_EQ(make.at("auxText2"), "");
    EXPECT_EQ(make.at("auxFlag"), "0");
    EXPECT_EQ(make.at("auxValue"), "0");
    EXPECT_EQ(make.at("auxNumber"), "0");
    EXPECT_TRUE(make.at("date") == today || make.at("date") == tomorrow) << make.at("date");
    EXPECT_TRUE(std::regex_match(make.at("time"), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << make.at("time");
  }
}

TEST(PluginRequest, CardIdWithEqualsSignGoesOutAsType2) {
  const struct {
    const char* cardID;
    const char* requestType;
  } cases[] = {
      {"6036001234567890", "1"},
      {"6036005555666677=2512101", "2"},
      {"=1", "2"},
      {"1=", "2"},
      {";6036=25?", "2"},
      {"A B-C", "1"},
  };
  const StationDir station;
  std::vector<std::string> arguments;
  for (const auto& c : cases) arguments.insert(arguments.end(), {"balance", c.cardID});
  for (const auto& c : cases) arguments.insert(arguments.end(), {"post", c.cardID, "5"});
  const ProgramResult run = station.Run(arguments);
  const auto makes = station.Makes();
  const std::size_t count = std::size(cases);
  ASSERT_EQ(makes.size(), 2 * count) << run.output;
  for (std::size_t i = 0; i < 2 * count; ++i) {
    SCOPED_TRACE(makes[i].at("cardID"));
    EXPECT_EQ(makes[i].at("cardID"), cases[i % count].cardID);
    EXPECT_EQ(makes[i].at("requestType"), cases[i % count].requestType);
  }
}

// A station program that fills all 128 bytes of cardID and leaves no NUL:
// the request carries the first 127, and a "=" in the 128th does not make
// it a swiped card.
TEST(PluginRequest, CardIdFieldWithoutNulGoesOutAsItsFirst127Characters) {
  const std::string full = "6036" + std::string(123, '1') + "=";
  ASSERT_EQ(full.size(), 128u);
  const StationDir station;
  const ProgramResult run =
      station.Run({"--unterminated-card", "--check-record", "balance", full, "post", full, "-10"});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 2u) << run.output;
  EXPECT_EQ(CountLines(run.output, "record: intact"), 2u) << run.output;
  const auto makes = station.Makes();
  ASSERT_EQ(makes.size(), 2u);
  for (const Call& make : makes) {
    EXPECT_EQ(make.at("cardID"), full.substr(0, 127));
    EXPECT_EQ(make.at("requestType"), "1");
  }
}

// Numbers 1 to 99, then 1 again, one per request that reaches the library,
// whatever its outcome; operations that stop before take none.
TEST(PluginRequest, SequenceNumbersRunFrom1To99AndAreTakenOnlyForRequests) {
  const StationDir station;
  std::vector<std::string> arguments = {"--dialog-cancel"};
  std::vector<bool> isPosting;  // per request sent
  for (int i = 0; i < 130; ++i) {
    switch (i % 5) {
      case 0:
        arguments.insert(arguments.end(), {"balance", "1234"});
        isPosting.push_back(false);
        break;
      case 1:
        arguments.insert(arguments.end(), {"post", "1234", "-10"});
        isPosting.push_back(true);
        break;
      case 2:
        arguments.insert(arguments.end(), {"post", "DECLINE", "10"});
        isPosting.push_back(false);  // declined: no transaction number
        break;
      case 3:  // none of these three reaches the library
        arguments.insert(arguments.end(), {"post", "1234", "0", "balance", "", "post", "", "7"});
        break;
      case 4:
        arguments.insert(arguments.end(), {"post", "1234", "3"});
        isPosting.push_back(true);
        break;
    }
  }
  const ProgramResult run = station.Run(arguments);
  const auto makes = station.Makes();
  ASSERT_EQ(makes.size(), isPosting.size()) << run.output;
  for (std::size_t i = 0; i < makes.size(); ++i) {
    EXPECT_EQ(makes[i].at("sequenceNumber"), std::to_string(i % 99 + 1)) << "request " << i;
  }
  // Each approved posting names its own request's number.
  std::vector<std::string> numbers;
  for (const StationReport& report : ParseReports(run.output)) {
    if (report.message.starts_with("TSN: ")) numbers.push_back(report.message);
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < isPosting.size(); ++i) {
    if (isPosting[i]) expected.push_back("TSN: TransID=" + std::to_string(i % 99 + 1));
  }
  EXPECT_EQ(numbers, expected);
}

TEST(PluginRequest, RequestMethodVariableKeepsReadCardInfoFromAskingOnly) {
  const struct {
    std::optional<std::string> value;
    bool asks;
  } cases[] = {
      {std::nullopt, true},
      {"", true},  // empty counts as absent
      {"GET", false},
      {"1", false},
      {std::string(40, 'P'), false},  // longer than the plug-in's buffer: still set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "absent");
    const StationDir station;
    const ScopedEnvironment environment("REQUEST_METHOD", c.value);
    // The station's dialog cancels: a request only goes out when no dialog
    // was asked for.
    const ProgramResult run = station.Run({"--dialog-cancel", "balance", "", "post", "", "10"});
    const auto reports = ParseReports(run.output);
    ASSERT_EQ(reports.size(), 2u) << run.output;
    // DoCardTransaction asks whatever the variable says.
    EXPECT_EQ(CountLines(run.output, "dialogBox "), c.asks ? 2u : 1u) << run.output;
    const auto makes = station.Makes();
    if (c.asks) {
      EXPECT_EQ(reports[0].message, "User cancelled.");
      EXPECT_TRUE(makes.empty());
    } else {
      EXPECT_EQ(reports[0].status, 0);
      ASSERT_EQ(makes.size(), 1u);
      EXPECT_TRUE(
          Has(makes[0], {{"requestType", "1"}, {"cardID", ""}, {"transactionCode", kBalanceCode}}));
    }
  }
}

TEST(PluginRequest, DeclineAndLibraryFailureGiveTheResponsesMessageAndBalance0) {
  const StationDir station;
  const ProgramResult run =
      station.Run({"--check-record", "balance", "DECLINE", "post", "DECLINE", "-10", "balance",
                   "FAIL", "post", "FAIL", "10", "balance", "LONGMSG", "post", "LONGMSG", "10"});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 6u) << run.output;
  const std::string expected[] = {"Insufficient funds.",
                                  "Insufficient funds.",
                                  "TCP/IP Socket Connection Error. 10061",
                                  "TCP/IP Socket Connection Error. 10061",
                                  std::string(128, 'M'),
                                  std::string(128, 'M')};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].status, 99);
    // The fake's decline carries a balance of 4321: it is not taken.
    EXPECT_EQ(reports[i].balance, 0);
    // A message of 128 bytes without a NUL is taken whole and nothing after.
    EXPECT_EQ(reports[i].message, expected[i]);
  }
  EXPECT_EQ(CountLines(run.output, "record: intact"), 6u) << run.output;
}

TEST(PluginRequest, ExportsByNameAndOrdinal) {
  const StationDir station("");
  HMODULE plugin = LoadLibraryA((station.path() / "Velmora.dll").string().c_str());
  ASSERT_NE(plugin, nullptr);
  const char* names[] = {"ReadCardInfo", "DoCardTransaction", "SetReaderDisplayText", "EjectCard",
                         "ReaderConfiguration"};
  for (WORD ordinal = 1; ordinal <= 5; ++ordinal) {
    const auto byName = platform::FindExport<void*>(plugin, names[ordinal - 1]);
    EXPECT_NE(byName, nullptr) << names[ordinal - 1];
    EXPECT_EQ(platform::FindExport<void*>(plugin, MAKEINTRESOURCEA(ordinal)), byName) << ordinal;
  }
  // The two that do nothing take any arguments and answer 0.
  using AnyArguments = int32_t (*)(...);
  const auto display = platform::FindExport<AnyArguments>(plugin, "SetReaderDisplayText");
  const auto eject = platform::FindExport<AnyArguments>(plugin, "EjectCard");
  ASSERT_NE(display, nullptr);
  ASSERT_NE(eject, nullptr);
  EXPECT_EQ(display(nullptr, "Insert card", 11), 0);
  EXPECT_EQ(eject(), 0);
  EXPECT_EQ(eject(1, 2, 3), 0);
  FreeLibrary(plugin);
}

}  // namespace
