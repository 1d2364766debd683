// The journal of the card operations, through the station host and a fake
// ktnlink.dll that answers by card ID: one line per operation with its
// outcome class, the card masked, start-up lines, the size limit, and a
// journal that cannot be written changing nothing. Also the options that
// the plug-in hands to a ktnlink.dll with KTNSetOptions, and an older one
// without it.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kJournalSettings[] = "[Settings]\r\nJournalFile=journal.log\r\n";

struct OutcomeCase {
  std::vector<std::string> command;  // station host arguments
  JournalEntry expected;             // these words of the line, exactly
  std::vector<std::string> absent;   // these words not in it
};

// Every outcome class, from each kind of answer the fake gives.
TEST(PluginJournal, OneLinePerOperationWithItsOutcome) {
  const OutcomeCase cases[] = {
      {{"balance", "6036001234567890"},
       {{"kind", "balance"},
        {"card", "****7890"},
        {"seq", "1"},
        {"server", "127.0.0.1:21793"},
        {"status", "0"},
        {"code", "0"},
        {"outcome", "approved"},
        {"message", ""}},
       {"amount"}},
      {{"post", "6036001234567890", "-10"},
       {{"kind", "post"},
        {"amount", "-10"},
        {"seq", "2"},
        {"status", "0"},
        {"outcome", "approved"},
        {"message", "TSN: TransID=2"}},
       {}},
      {{"post", "DECLINE-0001", "250"},
       {{"amount", "250"},
        {"status", "99"},
        {"code", "51"},
        {"outcome", "declined"},
        {"message", "Insufficient funds."}},
       {}},
      {{"post", "FAIL-0002", "-5"},
       {{"code", "-11000"},
        {"outcome", "failed"},
        {"message", "TCP/IP Socket Connection Error. 10061"}},
       {}},
      // The reply was lost after the request went out: the money may have
      // moved.
      {{"post", "INDOUBT-0003", "-10"},
       {{"code", "-11003"},
        {"outcome", "in-doubt"},
        {"message", "Received response - LRC Check failed."}},
       {}},
      // The same failure of a balance query changes no account.
      {{"balance", "INDOUBT-0004"}, {{"code", "-11003"}, {"outcome", "failed"}}, {"amount"}},
      {{"post", "AV-00005", "-10"},
       {{"code", "9292"}, {"outcome", "in-doubt"}, {"message", "Unknown error: 9292"}},
       {}},
      {{"balance", "AV-00006"},
       {{"code", "9191"}, {"outcome", "failed"}, {"message", "Unknown error: 9191"}},
       {}},
      // Nothing sent: no sequence number.
      {{"post", "6036001234567890", "0"},
       {{"amount", "0"},
        {"code", "9102"},
        {"outcome", "failed"},
        {"message", "Invalid amount specified."}},
       {"seq"}},
      {{"--dialog-cancel", "balance", ""},
       {{"card", ""}, {"code", "9103"}, {"outcome", "failed"}, {"message", "User cancelled."}},
       {"seq"}},
      {{"--dialog-cancel", "post", "", "-10"},
       {{"code", "9103"}, {"outcome", "failed"}, {"message", ""}},
       {"seq"}},
      // The message as the station got it, escaped inside its quotes.
      {{"balance", "QUOTE-0007"},
       {{"code", "53"}, {"outcome", "declined"}, {"message", R"(say \"hi\"\x01\\ ok)"}},
       {}},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.command[c.command.size() > 2 ? 1 : 0] + " " + c.command.back());
    // One station per case: each starts its sequence numbers at 1, except
    // the approved posting, which runs after the balance query.
    const StationDir station("fake_ktnlink.dll", kJournalSettings);
    std::vector<std::string> arguments = c.command;
    if (c.expected.count("seq") != 0 && c.expected.at("seq") == "2") {
      arguments.insert(arguments.begin(), {"balance", "6036001234567890"});
    }
    const ProgramResult run = station.Run(arguments);
    const auto entries = OperationEntries(station.path() / "journal.log");
    ASSERT_FALSE(entries.empty()) << run.output;
    const JournalEntry& entry = entries.back();
    for (const auto& [word, value] : c.expected) {
      ASSERT_EQ(entry.count(word), 1u) << word;
      EXPECT_EQ(entry.at(word), value) << word;
    }
    for (const std::string& word : c.absent) EXPECT_EQ(entry.count(word), 0u) << word;
    EXPECT_TRUE(
        std::regex_match(entry.at("time"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << entry.at("time");
    EXPECT_TRUE(std::regex_match(entry.at("ms"), std::regex(R"(\d+)")));
  }
}

TEST(PluginJournal, WithoutLibraryEveryOperationIsAFailure) {
  const StationDir station("", kJournalSettings);
  station.Run({"balance", "6036001234567890", "post", "6036001234567890", "-10"});
  const auto entries = OperationEntries(station.path() / "journal.log");
  ASSERT_EQ(entries.size(), 2u);
  for (const JournalEntry& entry : entries) {
    EXPECT_EQ(entry.at("code"), "9101");
    EXPECT_EQ(entry.at("outcome"), "failed");
    EXPECT_EQ(entry.at("message"), "ktnlink.dll not loaded.");
  }
  const std::string journal = ReadTextFile(station.path() / "journal.log");
  EXPECT_NE(journal.find(" start version="), std::string::npos) << journal;
  EXPECT_NE(journal.find("ktnlink=not-loaded"), std::string::npos) << journal;
}

// No line holds a whole card ID: the last four characters after "****",
// and a card ID of four characters or fewer all stars.
TEST(PluginJournal, CardIdsAreMaskedToTheirLastFourCharacters) {
  const struct {
    const char* cardID;
    const char* masked;
  } cases[] = {
      {"6036001234567890", "****7890"},
      {"6036005555666677=2512101", "****2101"},
      {"12345", "****2345"},
      {"1234", "****"},
      {"987", "***"},
      {"7", "*"},
      {"60 36\"x", "****36\\\"x"},  // the quote escaped
  };
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  std::vector<std::string> arguments;
  for (const auto& c : cases) arguments.insert(arguments.end(), {"post", c.cardID, "-10"});
  const ProgramResult run = station.Run(arguments);
  const auto entries = OperationEntries(station.path() / "journal.log");
  ASSERT_EQ(entries.size(), std::size(cases)) << run.output;
  const std::string journal = ReadTextFile(station.path() / "journal.log");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cardID);
    EXPECT_EQ(entries[i].at("card"), cases[i].masked);
    if (std::strlen(cases[i].cardID) >= 4) {
      EXPECT_EQ(journal.find(cases[i].cardID), std::string::npos);
    }
  }
  EXPECT_EQ(journal.find("6036001234"), std::string::npos);
}

TEST(PluginJournal, StartUpLinesNameVersionSettingsAndAddressSource) {
  const StationDir station("fake_ktnlink.dll",
                           "[Settings]\r\nJournalFile=journal.log\r\nPortNumber=4000\r\n");
  station.Run({"balance", "1234"});
  const auto lines = JournalLines(station.path() / "journal.log");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_search(lines[0],
                                std::regex(R"( start version=\d+\.\d+\.\d+\.\d+ ktnlink=loaded$)")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_search(lines[1], std::regex(" start settings server-address-source=default "
                                             "port=4000 connect-timeout=0 "
                                             "answer-timeout=0 pin=none$")))
      << lines[1];
  // Nothing configured: nothing to say about the options.
  EXPECT_EQ(ParseJournalLine(lines[2])["kind"], "balance") << lines[2];
}

// The journal lies where JournalFile says, relative to the plug-in's
// folder whatever the current directory, or at an absolute path.
TEST(PluginJournal, RelativePathsAreTakenFromThePluginsFolder) {
  const TempDir elsewhere;
  const StationDir relative("fake_ktnlink.dll", "[Settings]\r\nJournalFile=logs\\j.log\r\n");
  fs::create_directory(relative.path() / "logs");
  RunProgram(relative.path() / "station.exe", {"balance", "1234"}, elsewhere.path());
  EXPECT_EQ(OperationEntries(relative.path() / "logs" / "j.log").size(), 1u);

  const std::string absolute = (elsewhere.path() / "abs.log").string();
  const StationDir station("fake_ktnlink.dll", "[Settings]\r\nJournalFile=" + absolute + "\r\n");
  station.Run({"balance", "1234"});
  EXPECT_EQ(OperationEntries(absolute).size(), 1u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()) ||
              !fs::exists(elsewhere.path() / "logs"));  // nothing relative to the current one
}

// Past 1 MiB the file is moved to FILE.1 (replacing an older one) before
// any line goes into it, the start-up lines included. A file of exactly
// 1 MiB still takes one line, and is moved before the next.
TEST(PluginJournal, FilePastTheLimitIsRotatedBeforeTheNextLine) {
  constexpr std::size_t kLimit = 1024 * 1024;
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    const StationDir station("fake_ktnlink.dll", kJournalSettings);
    const std::string old(size, 'o');
    WriteTextFile(station.path() / "journal.log", old);
    WriteTextFile(station.path() / "journal.log.1", "older");
    station.Run({"balance", "1234", "post", "1234", "-10"});
    const std::string current = ReadTextFile(station.path() / "journal.log");
    const std::string previous = ReadTextFile(station.path() / "journal.log.1");
    ASSERT_TRUE(previous.starts_with(old)) << previous.size() << " bytes";
    const std::vector<std::string> moved = Lines(previous.substr(old.size()));
    const std::vector<std::string> lines = JournalLines(station.path() / "journal.log");
    if (size == kLimit) {
      // The first start-up line went in, then the file moved.
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_NE(moved[0].find(" start version="), std::string::npos) << moved[0];
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find(" start settings "), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(moved.empty()) << previous.size() - old.size() << " bytes added";
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find(" start version="), std::string::npos) << lines[0];
    }
    EXPECT_EQ(OperationEntries(station.path() / "journal.log").size(), 2u);
    EXPECT_LT(current.size(), 4096u);
  }
}

// Operations with a journal that cannot be written (a folder that does not
// exist, a folder in its place, a file that another program holds open
// without sharing) answer exactly as with none.
TEST(PluginJournal, UnwritableJournalChangesNothing) {
  const std::vector<std::string> arguments = {
      "--check-record", "balance",          "6036001234567890",
      "post",           "6036001234567890", "-10",
      "post",           "DECLINE1",         "10",
      "post",           "INDOUBT1",         "-10"};
  const StationDir plain("fake_ktnlink.dll");
  const ProgramResult expected = plain.Run(arguments);
  ASSERT_EQ(ParseReports(expected.output).size(), 4u) << expected.output;

  for (const char* journal : {"missing\\journal.log", "folder", "held.log"}) {
    SCOPED_TRACE(journal);
    const StationDir station("fake_ktnlink.dll",
                             std::string("[Settings]\r\nJournalFile=") + journal + "\r\n");
    fs::create_directory(station.path() / "folder");
    WriteTextFile(station.path() / "held.log", "kept");
    {
      const UniqueKernelHandle held = platform::FileHandle(
          CreateFileA((station.path() / "held.log").string().c_str(), GENERIC_READ, 0, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held);
      const ProgramResult run = station.Run(arguments);
      EXPECT_EQ(run.exitCode, expected.exitCode);
      EXPECT_EQ(run.output, expected.output);
      EXPECT_EQ(station.Makes().size(), 4u);
    }
    EXPECT_EQ(ReadTextFile(station.path() / "held.log"), "kept");
  }
}

struct OptionsCase {
  const char* name;
  const char* settings;
  const char* connect;
  const char* answer;
};

// A ktnlink.dll with KTNSetOptions gets them once, after KTNTranInit and
// before any transaction: seconds as milliseconds, 0 for none.
TEST(PluginOptions, TimeLimitsArePassedOnceAfterInit) {
  const OptionsCase cases[] = {
      {"none", "", "0", "0"},
      {"both", "ConnectTimeout=5\r\nAnswerTimeout=30\r\n", "5000", "30000"},
      {"negative and not a number", "ConnectTimeout=-3\r\nAnswerTimeout=abc\r\n", "0", "0"},
      {"longest", "ConnectTimeout=4294967\r\nAnswerTimeout=99999999\r\n", "4294967000",
       "4294967000"},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StationDir station("fake_ktnlink_options.dll",
                             std::string(kJournalSettings) + c.settings);
    const ProgramResult run = station.Run({"balance", "1234"});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(CallKinds(station.path()),
              (std::vector<std::string>{"attach", "init", "options", "make"}));
    for (Call& call : ReadCalls(station.path())) {
      if (call["kind"] != "options") continue;
      EXPECT_EQ(call["size"], "48");
      EXPECT_EQ(call["connect"], c.connect);
      EXPECT_EQ(call["answer"], c.answer);
      EXPECT_EQ(call["pin"], std::string(64, '0'));
      EXPECT_EQ(call["reserved"], "0");
    }
    const std::string journal = ReadTextFile(station.path() / "journal.log");
    EXPECT_EQ(journal.find("options applied") != std::string::npos, std::string(c.connect) != "0")
        << journal;
  }
}

// An older ktnlink.dll without the export works as before; the journal
// says that the configured options did not take effect.
TEST(PluginOptions, LibraryWithoutSetOptionsStillWorks) {
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    const StationDir station("fake_ktnlink.dll", std::string(kJournalSettings) +
                                                     (configured ? "AnswerTimeout=20\r\n" : ""));
    const ProgramResult run = station.Run({"balance", "1234", "post", "1234", "-10"});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(CallKinds(station.path()),
              (std::vector<std::string>{"attach", "init", "make", "make"}));
    const std::string journal = ReadTextFile(station.path() / "journal.log");
    EXPECT_EQ(journal.find("options not-applied: this ktnlink.dll has no KTNSetOptions") !=
                  std::string::npos,
              configured)
        << journal;
  }
}

}  // namespace
