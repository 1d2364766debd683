// How the plug-in binds ktnlink.dll and the station program: where the
// library is looked for, which entry points it needs, what a fault inside
// the library does, and the station's dialog slot.
#include <gtest/gtest.h>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kNotLoaded[] = "ktnlink.dll not loaded.";
// What the station host leaves in a CardInfo under --check-record.
constexpr int kSentinelBalance = static_cast<int>(0xA5A5A5A5u);

void ExpectNotLoaded(const ProgramResult& run) {
  // Not approved: the station host says so in its exit status.
  EXPECT_EQ(run.exitCode, 1u) << run.output;
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 2u) << run.output;
  EXPECT_EQ(reports[0].name, "ReadCardInfo");
  EXPECT_EQ(reports[0].status, 99);
  EXPECT_EQ(reports[0].balance, 0);
  EXPECT_EQ(reports[0].message, kNotLoaded);
  // DoCardTransaction leaves the balance as the station program had it.
  EXPECT_EQ(reports[1].name, "DoCardTransaction");
  EXPECT_EQ(reports[1].status, 99);
  EXPECT_EQ(reports[1].balance, kSentinelBalance);
  EXPECT_EQ(reports[1].message, kNotLoaded);
  EXPECT_EQ(CountLines(run.output, "record: intact"), 2u) << run.output;
}

const std::vector<std::string> kBalanceAndPost = {"--check-record", "balance", "1234",
                                                  "post",           "1234",    "-10"};

TEST(PluginBinding, WithoutAnyLibraryTheOperationsAnswerNotLoaded) {
  const StationDir station("");
  ExpectNotLoaded(station.Run(kBalanceAndPost));
  ExpectNotLoaded(station.Run(kBalanceAndPost, "station-bare.exe"));
}

TEST(PluginBinding, LibraryWithoutTranCloseIsNotUsedAndNotInitialised) {
  const StationDir station("fake_ktnlink_no_close.dll");
  ExpectNotLoaded(station.Run(kBalanceAndPost));
  // Loaded, looked at, and left alone.
  EXPECT_EQ(CallKinds(station.path()), std::vector<std::string>{"attach"});
}

TEST(PluginBinding, FailedTranInitStillCountsAsLoaded) {
  const StationDir station("fake_ktnlink_init_fails.dll");
  const ProgramResult run = station.Run({"balance", "1234", "post", "1234", "250"});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 2u) << run.output;
  EXPECT_EQ(reports[0].status, 0);
  EXPECT_EQ(reports[0].balance, 12345);
  EXPECT_EQ(reports[1].status, 0);
  EXPECT_EQ(CallKinds(station.path()),
            (std::vector<std::string>{"attach", "init", "make", "make"}));
}

TEST(PluginBinding, StartUpInitialisesOnceAndNeverCloses) {
  const StationDir station;
  const ProgramResult run = station.Run({"balance", "1", "balance", "2", "post", "3", "5"});
  EXPECT_EQ(ParseReports(run.output).size(), 3u) << run.output;
  EXPECT_EQ(CallKinds(station.path()),
            (std::vector<std::string>{"attach", "init", "make", "make", "make"}));
}

TEST(PluginBinding, LibraryPlantedInTheCurrentDirectoryIsNotLoaded) {
  const StationDir station("");
  const TempDir elsewhere;
  fs::copy_file(FixtureDll("fake_ktnlink.dll"), elsewhere.path() / "ktnlink.dll");
  ExpectNotLoaded(RunProgram(station.path() / "station.exe", kBalanceAndPost, elsewhere.path()));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "ktnlink_calls.log"));
}

TEST(PluginBinding, LibraryIsTakenFromThePluginDirectoryFirstThenTheStations) {
  const TempDir pluginDir;
  const StationDir station;  // station.exe with a ktnlink.dll beside it
  fs::copy_file(BinDir() / "Velmora.dll", pluginDir.path() / "Velmora.dll");
  const std::vector<std::string> balance = {"--plugin", (pluginDir.path() / "Velmora.dll").string(),
                                            "balance", "1234"};

  // Only the station program's directory has one.
  ProgramResult run = RunProgram(station.path() / "station.exe", balance, pluginDir.path());
  ASSERT_EQ(ParseReports(run.output).size(), 1u) << run.output;
  EXPECT_EQ(ParseReports(run.output)[0].status, 0);
  EXPECT_EQ(station.Makes().size(), 1u);

  // With one beside the plug-in too, that one wins.
  fs::copy_file(FixtureDll("fake_ktnlink.dll"), pluginDir.path() / "ktnlink.dll");
  run = RunProgram(station.path() / "station.exe", balance, station.path());
  ASSERT_EQ(ParseReports(run.output).size(), 1u) << run.output;
  EXPECT_EQ(ParseReports(run.output)[0].status, 0);
  EXPECT_EQ(MakeCalls(pluginDir.path()).size(), 1u);
  EXPECT_EQ(station.Makes().size(), 1u);
}

TEST(PluginBinding, AccessViolationInTheLibraryIsCaughtAndTheStationGoesOn) {
  const StationDir station;
  const ProgramResult run = station.Run({"--check-record", "balance", "AV", "post", "AV", "10",
                                         "balance", "1234", "post", "1234", "-10"});
  EXPECT_EQ(run.exitCode, 1u) << run.output;  // ended normally; two were not approved
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 4u) << run.output;
  EXPECT_EQ(reports[0].status, 99);
  EXPECT_EQ(reports[0].balance, 0);
  EXPECT_EQ(reports[0].message, "Unknown error: 9191");
  EXPECT_EQ(reports[1].status, 99);
  EXPECT_EQ(reports[1].balance, 0);
  EXPECT_EQ(reports[1].message, "Unknown error: 9292");
  // The faulting calls took sequence numbers 1 and 2, so the posting after
  // them is number 4.
  EXPECT_EQ(reports[2].status, 0);
  EXPECT_EQ(reports[2].balance, 12345);
  EXPECT_EQ(reports[3].status, 0);
  EXPECT_EQ(reports[3].message, "TSN: TransID=4");
  EXPECT_EQ(CountLines(run.output, "record: intact"), 4u) << run.output;
}

TEST(PluginBinding, OtherExceptionsInTheLibraryReachTheStationProgram) {
  const StationDir station;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"balance", "RAISE"}, {"post", "RAISE", "10"}}) {
    std::vector<std::string> arguments = command;
    arguments.insert(arguments.end(), {"balance", "1234"});
    const ProgramResult run = station.Run(arguments);
    EXPECT_EQ(run.exitCode, 0xE0424242u) << run.output;
    EXPECT_EQ(CountLines(run.output, "station: unhandled exception 0xE0424242"), 1u) << run.output;
    EXPECT_TRUE(ParseReports(run.output).empty()) << run.output;
  }
}

// The station's dialog function gets the plug-in's instance, the CardPIN
// template, the card ID dialog's procedure and the record's cardID.
TEST(PluginBinding, CardIdDialogGoesThroughTheStationsDialogSlot) {
  const StationDir station;
  ProgramResult run = station.Run({"--dialog-answer", "6001=77", "balance", "", "post", "", "-10"});
  EXPECT_EQ(CountLines(run.output,
                       "dialogBox template=\"CardPIN\" instance=plugin parent=00000000 "
                       "procedure=set parameter=cardID"),
            2u)
      << run.output;
  auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 2u) << run.output;
  for (const StationReport& report : reports) {
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.cardID, "****77");  // the host shows it masked
  }
  const auto makes = station.Makes();
  ASSERT_EQ(makes.size(), 2u);
  EXPECT_EQ(makes[0].at("cardID"), "6001=77");
  EXPECT_EQ(makes[0].at("requestType"), "2");
}

TEST(PluginBinding, CancelledCardIdDialogSendsNothing) {
  const StationDir station;
  const ProgramResult run = station.Run(
      {"--check-record", "--dialog-cancel", "balance", "", "post", "", "10", "post", "1234", "10"});
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 3u) << run.output;
  EXPECT_EQ(CountLines(run.output, "dialogBox "), 2u) << run.output;
  EXPECT_EQ(reports[0].status, 99);
  EXPECT_EQ(reports[0].message, "User cancelled.");
  EXPECT_EQ(reports[0].cardID, "");
  EXPECT_EQ(reports[1].status, 99);
  EXPECT_EQ(reports[1].message, "");
  EXPECT_EQ(reports[1].balance, 0);
  // Neither cancel took a sequence number.
  EXPECT_EQ(reports[2].message, "TSN: TransID=1");
  EXPECT_EQ(station.Makes().size(), 1u);
  EXPECT_EQ(CountLines(run.output, "record: intact"), 3u) << run.output;
}

}  // namespace
