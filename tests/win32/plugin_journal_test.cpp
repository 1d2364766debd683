// The journal of the card operations, through the station host and a fake
// ktnlink.dll that answers by card ID: one line per operation with its
// outcome class, the card masked, start-up lines, the size limit, a journal
// that cannot be written changing nothing, the files it will not touch,
// plain ASCII, op numbers, the begun line of a posting and its unfinished
// end. Also the options that the plug-in hands to a ktnlink.dll with
// KTNSetOptions before each transaction, and an older one without it.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "common/card_mask.h"
#include "tests/support/journal_fixture.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kJournalSettings[] = "[Settings]\r\nJournalFile=journal.log\r\n";
constexpr char kHeader[] = "# Velmora journal 1";

// What a case puts at a path: text (none when empty), or a folder.
constexpr char kFolder[] = "/";
void Place(const fs::path& file, const std::string& content) {
  if (content == kFolder) {
    fs::create_directory(file);
  } else if (!content.empty()) {
    WriteTextFile(file, content);
  }
}

// The file opened here without sharing (when hold): another program's
// hold on it, while the owner lives.
UniqueKernelHandle HoldWithoutSharing(const fs::path& file, bool hold) {
  if (!hold) return UniqueKernelHandle();
  return platform::FileHandle(CreateFileA(file.string().c_str(), GENERIC_READ, 0, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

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
       {{"card", "****"}, {"code", "9103"}, {"outcome", "failed"}, {"message", "User cancelled."}},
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
    EXPECT_EQ(entry.at("op"),
              c.expected.count("seq") != 0 && c.expected.at("seq") == "2" ? "2" : "1");
    EXPECT_EQ(entry.at("terminal"), "00001");
    EXPECT_EQ(entry.at("customer"), "1");
    // The request's date and time come with its sequence number, or not at all.
    EXPECT_EQ(entry.count("request-date"), entry.count("seq"));
    EXPECT_EQ(entry.count("request-time"), entry.count("seq"));
    if (entry.count("seq") != 0) {
      EXPECT_TRUE(std::regex_match(entry.at("request-date"), std::regex(R"(\d{8})")));
      EXPECT_TRUE(std::regex_match(entry.at("request-time"), std::regex(R"(\d\d:\d\d:\d\d)")));
    }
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
  EXPECT_TRUE(AllHave(
      entries, {{"code", "9101"}, {"outcome", "failed"}, {"message", "ktnlink.dll not loaded."}}));
  const std::string journal = ReadTextFile(station.path() / "journal.log");
  EXPECT_NE(journal.find(" start version="), std::string::npos) << journal;
  EXPECT_NE(journal.find("ktnlink=not-loaded"), std::string::npos) << journal;
}

// No line holds a whole card ID, nor most of a short one: the journal
// writes the one masking rule's form (common/card_mask.h; its own suite
// holds the table of lengths), escaped.
TEST(PluginJournal, CardIdsAreMaskedByTheOneRule) {
  const struct {
    const char* cardID;
    const char* written;  // nullptr: common::MaskCard(cardID), nothing to escape
  } cases[] = {
      {"6036001234567890", nullptr}, {"6036005555666677=2512101", nullptr}, {"12345", nullptr},
      {"6036 1\"2", "****\\\"2"},    // the quote escaped
      {"6036 12 9", "****2\\x209"},  // and the blank
  };
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  std::vector<std::string> arguments;
  for (const auto& c : cases) arguments.insert(arguments.end(), {"post", c.cardID, "-10"});
  const ProgramResult run = station.Run(arguments);
  const auto finals = OperationEntries(station.path() / "journal.log");
  ASSERT_EQ(finals.size(), std::size(cases)) << run.output;
  const std::string journal = ReadTextFile(station.path() / "journal.log");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cardID);
    EXPECT_EQ(finals[i].at("card"), cases[i].written != nullptr
                                        ? std::string(cases[i].written)
                                        : common::MaskCard(cases[i].cardID));
    if (std::strlen(cases[i].cardID) >= 6) {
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
                                             "port=4000 connect-timeout=10\\(default\\) "
                                             "answer-timeout=30\\(default\\) pin=none$")))
      << lines[1];
  // The default time limits cannot take effect without KTNSetOptions.
  EXPECT_TRUE(std::regex_search(
      lines[2], std::regex(" start options not-applied: this ktnlink.dll has no KTNSetOptions$")))
      << lines[2];
  EXPECT_EQ(ParseJournalLine(lines[3])["kind"], "balance") << lines[3];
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
    // Whole lines, size bytes in all.
    std::string old = std::string(kHeader) + "\r\n";
    old.resize(size - 2, 'o');
    old += "\r\n";
    WriteTextFile(station.path() / "journal.log", old);
    WriteTextFile(station.path() / "journal.log.1", std::string(kHeader) + "\r\nolder\r\n");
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
    EXPECT_TRUE(current.starts_with(std::string(kHeader) + "\r\n")) << current.substr(0, 40);
    EXPECT_EQ(OperationEntries(station.path() / "journal.log").size(), 2u);
    EXPECT_LT(current.size(), 4096u);
  }
}

// A journal that cannot be written refuses every posting, for each cause:
// nothing reaches the library, the station gets 99 and the message says
// why, and the file is left as it was. A balance query moves no money: it
// runs as without a journal.
TEST(PluginJournal, JournalThatCannotBeWrittenRefusesEveryPosting) {
  const std::vector<std::string> arguments = {
      "--check-record", "balance",          "6036001234567890",
      "post",           "6036001234567890", "-10",
      "post",           "DECLINE1",         "10",
      "post",           "INDOUBT1",         "-10"};
  const StationDir plain("fake_ktnlink.dll");
  const std::vector<StationReport> expected = ParseReports(plain.Run(arguments).output);
  ASSERT_EQ(expected.size(), 4u);
  const std::string big(1024 * 1024 + 10, 'd');  // past the limit
  const std::string header = std::string(kHeader) + "\r\n";
  const struct {
    const char* journalFile;
    std::string file;  // what is at the path before (Place)
    const char* why;
  } cases[] = {
      {"missing\\journal.log", "", "Its folder does not exist."},
      {"folder", kFolder, "It is a folder."},
      {"held.log", "kept", "Another program holds it."},
      {"accounts.db", "ACCT" + big, "The file is not the journal's."},
      {"journal.log", std::string(kHeader) + "x\r\n", "The file is not the journal's."},
      {"journal.log", "\r\n" + header, "The file is not the journal's."},
      {"Velmora.ini", "", "It is the plug-in's settings file."},
      {"NUL", "", "Its name is a device's."},
      {"con", "", "Its name is a device's."},
      {"AUX.log", "", "Its name is a device's."},
      {"COM1", "", "Its name is a device's."},
      {"logs\\LPT1.txt", "", "Its name is a device's."},
      {"\\\\.\\pipe\\journal", "", "Its path is a device's."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journalFile);
    const std::string settings = std::string("[Settings]\r\nJournalFile=") + c.journalFile + "\r\n";
    const StationDir station("fake_ktnlink.dll", settings);
    const fs::path file = station.path() / c.journalFile;
    Place(file, c.file);
    UniqueKernelHandle held =
        HoldWithoutSharing(file, std::string_view(c.journalFile) == "held.log");
    // ktnclient journal says so beforehand.
    const std::string path =
        std::string_view(c.journalFile).starts_with("\\\\") ? c.journalFile : file.string();
    const ProgramResult check = RunKtnclient({"journal", path});
    EXPECT_EQ(check.exitCode, 1u) << check.output;
    EXPECT_NE(check.output.find(std::string("not usable: ") + c.why), std::string::npos)
        << check.output;
    const ProgramResult run = station.Run(arguments);
    const std::vector<StationReport> reports = ParseReports(run.output);
    ASSERT_EQ(reports.size(), 4u) << run.output;
    EXPECT_EQ(OutcomeOf(reports[0]), OutcomeOf(expected[0]));
    EXPECT_TRUE(AllSay({reports.begin() + 1, reports.end()},
                       Failed(std::string("Journal cannot be written. ") + c.why)));
    EXPECT_EQ(CountLines(run.output, "record: intact"), 4u) << run.output;
    ASSERT_EQ(station.Makes().size(), 1u);  // the balance query alone
    EXPECT_EQ(station.Makes()[0].at("transactionCode"), "12");
    held.reset();
    if (c.file == kFolder) {
      EXPECT_TRUE(fs::is_directory(file));
    } else if (std::string_view(c.journalFile) == "Velmora.ini") {
      EXPECT_EQ(ReadTextFile(file), settings);
    } else if (!c.file.empty()) {
      EXPECT_EQ(ReadTextFile(file), c.file);
    }
    EXPECT_FALSE(fs::exists(station.path() / (std::string(c.journalFile) + ".1")));
  }
}

// Past the limit with a FILE.1 that cannot be replaced (not the journal's,
// a folder, held without sharing), the journal grows: every line goes on,
// FILE.1 is left as it was, the first line past the limit says why, and
// every start line says rotation=blocked.
TEST(PluginJournal, BlockedRotationGrowsTheJournal) {
  const std::string big =
      std::string(kHeader) + "\r\n" + std::string(1024 * 1024 + 10, 'o') + "\r\n";
  const struct {
    const char* name;
    std::string rotated;  // what is at FILE.1 before (Place)
    const char* why;
  } cases[] = {
      {"not the journal's", "ACCT data", "The file is not the journal's."},
      {"a folder", kFolder, "It is a folder."},
      {"held", std::string(kHeader) + "\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StationDir station("fake_ktnlink.dll", kJournalSettings);
    const fs::path journal = station.path() / "journal.log";
    const fs::path rotated = station.path() / "journal.log.1";
    WriteTextFile(journal, big);
    Place(rotated, c.rotated);
    UniqueKernelHandle held = HoldWithoutSharing(rotated, std::string_view(c.name) == "held");
    const ProgramResult check = RunKtnclient({"journal", journal.string()});
    EXPECT_EQ(check.exitCode, 0u) << check.output;
    EXPECT_NE(check.output.find("usable: the journal's own."), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("The journal cannot rotate: it grows past 1 MiB."),
              std::string::npos)
        << check.output;
    for (int load = 0; load < 2; ++load) {
      const ProgramResult run = station.Run({"balance", "1234", "post", "1234", "-10"});
      EXPECT_EQ(run.exitCode, 0u) << run.output;
    }
    held.reset();
    if (c.rotated != kFolder) {
      EXPECT_EQ(ReadTextFile(rotated), c.rotated);
    }
    const std::string text = ReadTextFile(journal);
    ASSERT_TRUE(text.starts_with(big));
    const std::vector<std::string> lines = Lines(text.substr(big.size()));
    std::size_t starts = 0;
    std::size_t notices = 0;
    for (const std::string& line : lines) {
      if (line.find(" start ") == std::string::npos) continue;
      ++starts;
      EXPECT_NE(line.find(" start rotation=blocked "), std::string::npos) << line;
      if (line.find("rotation of journal.log.1 blocked: ") != std::string::npos) {
        ++notices;
        EXPECT_NE(line.find(c.why), std::string::npos) << line;
      }
    }
    // The version, settings and options lines of both loads, and the notices.
    EXPECT_EQ(starts, 2 * 3 + notices);
    EXPECT_EQ(notices, 2u);  // once in each process
    std::vector<Fields> finals;
    for (const std::string& line : lines) {
      JournalEntry entry = ParseJournalLine(line);
      if (entry["kind"] != "start" && entry["outcome"] != "begun") finals.push_back(entry);
    }
    ASSERT_EQ(finals.size(), 4u);
    EXPECT_TRUE(AllHave(finals, {{"outcome", "approved"}}));
    EXPECT_EQ(finals.back().at("op"), "4");
  }
}

struct OptionsCase {
  const char* name;
  const char* settings;
  const char* connect;  // milliseconds handed over
  const char* answer;
  const char* startLine;  // the start-up line's words for them
};

// A ktnlink.dll with KTNSetOptions gets them after KTNTranInit and again
// right before each transaction: seconds as milliseconds, 0 for none. An
// absent or empty time limit is 10 s to connect and 30 s for each answer;
// a written 0 is none. A time limit is held to 0 to 3600 s, read without
// overflow, and the start-up line says which value was the default and
// which was out of range.
TEST(PluginOptions, TimeLimitsAreHeldInRangeAndPassedBeforeEachTransaction) {
  const OptionsCase cases[] = {
      {"absent", "", "10000", "30000", "connect-timeout=10(default) answer-timeout=30(default)"},
      {"empty", "ConnectTimeout=\r\nAnswerTimeout= \r\n", "10000", "30000",
       "connect-timeout=10(default) answer-timeout=30(default)"},
      {"zero: no limit", "ConnectTimeout=0\r\nAnswerTimeout=0\r\n", "0", "0",
       "connect-timeout=0 answer-timeout=0"},
      {"one of them", "AnswerTimeout=5\r\n", "10000", "5000",
       "connect-timeout=10(default) answer-timeout=5"},
      {"both", "ConnectTimeout=5\r\nAnswerTimeout=30\r\n", "5000", "30000",
       "connect-timeout=5 answer-timeout=30"},
      {"the longest", "ConnectTimeout=3600\r\nAnswerTimeout= 3600\r\n", "3600000", "3600000",
       "connect-timeout=3600 answer-timeout=3600"},
      {"negative and not a number", "ConnectTimeout=-3\r\nAnswerTimeout=abc\r\n", "0", "0",
       "connect-timeout=0(clamped) answer-timeout=0"},
      {"one past", "ConnectTimeout=3601\r\nAnswerTimeout=7x\r\n", "3600000", "7000",
       "connect-timeout=3600(clamped) answer-timeout=7"},
      {"past 31 bits", "ConnectTimeout=2147483648\r\nAnswerTimeout=-2147483649\r\n", "3600000", "0",
       "connect-timeout=3600(clamped) answer-timeout=0(clamped)"},
      {"past 32 bits", "ConnectTimeout=4294967296\r\nAnswerTimeout=99999999999999999999\r\n",
       "3600000", "3600000", "connect-timeout=3600(clamped) answer-timeout=3600(clamped)"},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StationDir station("fake_ktnlink_options.dll",
                             std::string(kJournalSettings) + c.settings);
    const ProgramResult run = station.Run({"balance", "1234", "post", "1234", "-10"});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(CallKinds(station.path()),
              (std::vector<std::string>{"attach", "init", "options", "options", "make", "options",
                                        "make"}));
    for (Call& call : ReadCalls(station.path())) {
      if (call["kind"] != "options") continue;
      EXPECT_EQ(call["size"], "80");
      EXPECT_EQ(call["connect"], c.connect);
      EXPECT_EQ(call["answer"], c.answer);
      EXPECT_EQ(call["pin"], std::string(64, '0'));
      EXPECT_EQ(call["next"], std::string(64, '0'));
      EXPECT_EQ(call["reserved"], "0");
    }
    const std::string journal = ReadTextFile(station.path() / "journal.log");
    EXPECT_NE(journal.find(std::string(" ") + c.startLine + " pin=none"), std::string::npos)
        << journal;
    EXPECT_EQ(journal.find("options applied") != std::string::npos,
              std::string(c.connect) != "0" || std::string(c.answer) != "0")
        << journal;
  }
}

// An older ktnlink.dll without the export works as before; the journal
// says that the time limits (the defaults too) did not take effect.
TEST(PluginOptions, LibraryWithoutSetOptionsStillWorks) {
  const std::pair<const char*, bool> cases[] = {
      {"ConnectTimeout=0\r\nAnswerTimeout=0\r\n", false},
      {"", true},
      {"ConnectTimeout=0\r\nAnswerTimeout=20\r\n", true},
  };
  for (const auto& [settings, configured] : cases) {
    SCOPED_TRACE(settings);
    const StationDir station("fake_ktnlink.dll", std::string(kJournalSettings) + settings);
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

// The lines of one posting, exactly: the begun line, written before the
// library had the request (the fake read it from the file when called),
// and the final line with the same op, the terminal and customer as sent,
// and the request's date and time as sent.
TEST(PluginJournal, PostingLinesAsWrittenAheadAndAtTheEnd) {
  const StationDir station("fake_ktnlink.dll", std::string(kJournalSettings) +
                                                   "TerminalID=42\r\nCustomerNumber=70007\r\n");
  ChildProgram child(station.path() / "station.exe", {"post", "INDOUBT-0003", "-10"},
                     station.path());
  const ProgramResult run = child.Finish();
  const auto lines = JournalLines(station.path() / "journal.log");
  const auto makes = station.Makes();
  ASSERT_EQ(makes.size(), 1u) << run.output;
  // version, settings, options (the default limits not applied), begun, final
  ASSERT_EQ(lines.size(), 5u);
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  const std::string fields =
      " post op=1 terminal=00042 customer=4471 card=\\*\\*\\*\\*0003 amount=-10 "
      "seq=1 request-date=" +
      makes[0].at("date") + " request-time=" + makes[0].at("time") +
      " server=127\\.0\\.0\\.1:21793";
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(time + fields + " process=" + ProcessText(child) + " outcome=begun")))
      << lines[3];
  EXPECT_TRUE(
      std::regex_match(lines[4], std::regex(time + fields +
                                            " ms=\\d+ status=99 code=-11003 outcome=in-doubt "
                                            "message=\"Received response - LRC Check failed\\.\"")))
      << lines[4];
  EXPECT_EQ(makes[0].at("journal"), lines[3]);
  EXPECT_EQ(makes[0].at("terminalID"), "42");
}

// Balance queries move no money: no begun line.
TEST(PluginJournal, BalanceQueriesHaveNoBegunLine) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  station.Run({"balance", "6036001234567890", "balance", "INDOUBT-0001"});
  for (const Call& make : station.Makes()) {
    EXPECT_EQ(make.at("journal").find("outcome=begun"), std::string::npos) << make.at("journal");
  }
  const auto entries = OperationEntries(station.path() / "journal.log");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("op"), "1");
  EXPECT_EQ(entries[1].at("op"), "2");
}

// A station killed inside the call leaves the begun line; the next load
// ends it as in doubt, with the begun line's fields, once.
TEST(PluginJournal, PostingCutOffIsEndedAsInDoubtAtTheNextLoad) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  const ProgramResult killed = station.Run(
      {"post", "6036001234567890", "-25", "post", "KILL-6036001234", "-10", "post", "never", "-1"});
  EXPECT_EQ(killed.exitCode, 7u) << killed.output;
  auto lines = JournalLines(station.path() / "journal.log");
  ASSERT_FALSE(lines.empty());
  const std::string begun = lines.back();
  ASSERT_TRUE(begun.ends_with(" outcome=begun")) << begun;
  EXPECT_NE(begun.find(" op=2 "), std::string::npos) << begun;

  station.Run({"balance", "1234"});
  station.Run({"balance", "1234"});
  lines = JournalLines(station.path() / "journal.log");
  std::vector<std::string> unfinished;
  for (const std::string& line : lines) {
    if (line.ends_with(" reason=unfinished")) unfinished.push_back(line);
  }
  ASSERT_EQ(unfinished.size(), 1u);
  const std::string expected = begun.substr(24, begun.size() - 24 - std::strlen(" outcome=begun")) +
                               " outcome=in-doubt reason=unfinished";
  EXPECT_EQ(unfinished[0].substr(24), expected);
  // It comes right after the second load's start-up lines, before its query.
  const auto entries = OperationEntries(station.path() / "journal.log", true);
  std::vector<std::string> ops;
  for (const JournalEntry& entry : entries)
    ops.push_back(entry.at("op") + ":" + entry.at("outcome"));
  EXPECT_EQ(ops, (std::vector<std::string>{"1:begun", "1:approved", "2:begun", "2:in-doubt",
                                           "3:approved", "4:approved"}));
}

// A power cut while the final line was written leaves it torn: only a
// line that names its outcome whole ends the op, so the next load ends the
// posting (its process has ended) as in doubt, on a line of its own.
TEST(PluginJournal, TornFinalLineLeavesThePostingInDoubt) {
  const std::string ended = EndedProcessText();
  const std::string begun = Begun("2026-12-18 18:30:01.123", 5, "-10", ended);
  const std::string final = Final("2026-12-18 18:30:02.456", 5, "-10", "0", "approved", "Approved");
  const std::string declined =
      Final("2026-12-18 18:30:02.456", 5, "-10", "51", "declined", "Insufficient funds.");
  // What the next load writes for the posting, after its time stamp.
  std::string unfinished =
      velmora::journal::FormatLine(OperationLine("", LineKind::kPost, 5,
                                                 {{Field::kAmount, "-10"},
                                                  {Field::kProcess, ended},
                                                  {Field::kOutcome, "in-doubt"},
                                                  {Field::kReason, "unfinished"}}));
  unfinished = unfinished.substr(1, unfinished.size() - 3);
  const auto cut = [](const std::string& line, const char* after, std::size_t bytes) {
    return line.substr(0, line.find(after) + bytes);
  };
  const struct {
    const char* name;
    std::string last;  // the file's last line, without its end
    bool inDoubt;      // the next load ends op 5 as unfinished
  } cases[] = {
      {"cut before the outcome", cut(final, " outcome=", 0), true},
      {"cut inside a field", cut(final, " code=", 3), true},
      {"cut after outcome=", cut(final, " outcome=", 9), true},
      {"cut inside the outcome", cut(final, " outcome=", 14), true},
      {"outcome whole, message cut", cut(final, " message=", 14), false},
      {"outcome whole, nothing after", cut(declined, " message=", 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StationDir station("fake_ktnlink.dll", kJournalSettings);
    WriteTextFile(station.path() / "journal.log", std::string(kHeader) + "\r\n" + begun + c.last);
    station.Run({"balance", "1234"});
    const auto lines = JournalLines(station.path() / "journal.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.last);  // kept as it was, its line ended
    std::vector<std::string> unfinishedLines;
    for (const std::string& line : lines) {
      if (line.ends_with(" reason=unfinished")) unfinishedLines.push_back(line.substr(24));
    }
    if (c.inDoubt) {
      ASSERT_EQ(unfinishedLines.size(), 1u);
      EXPECT_EQ(unfinishedLines[0], unfinished);
    } else {
      EXPECT_TRUE(unfinishedLines.empty());
    }
    const auto entries = OperationEntries(station.path() / "journal.log");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().at("op"), "6");  // the query after it
  }
}

// op goes on across loads and rotation: one more than the largest in FILE
// and FILE.1; an "op=" inside a message is no op.
TEST(PluginJournal, OpNumbersGoOnAcrossLoadsAndRotation) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  const std::string header = std::string(kHeader) + "\r\n";
  WriteTextFile(station.path() / "journal.log.1",
                header + Final("2026-12-18 18:30:01.123", 41, "-1", "0", "approved", ""));
  WriteTextFile(station.path() / "journal.log",
                header + Final("2026-12-18 18:31:01.123", 7, "-1", "0", "approved", " op=99 "));
  station.Run({"balance", "1234"});
  station.Run({"balance", "1234"});
  const auto entries = OperationEntries(station.path() / "journal.log");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].at("op"), "42");
  EXPECT_EQ(entries[2].at("op"), "43");
}

// An empty file is taken, and gets the header first.
TEST(PluginJournal, EmptyFileIsTakenWithTheHeader) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  WriteTextFile(station.path() / "journal.log", "");
  station.Run({"balance", "1234"});
  const std::string journal = ReadTextFile(station.path() / "journal.log");
  EXPECT_TRUE(journal.starts_with(std::string(kHeader) + "\r\n")) << journal;
  EXPECT_EQ(OperationEntries(station.path() / "journal.log").size(), 1u);
}

// Every byte of the journal is printable ASCII or a line break: what a
// server's message brings (NEL, U+2028, 8-bit CSI, ESC, DEL) as \xHH.
TEST(PluginJournal, LinesArePlainAscii) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  const ProgramResult run = station.Run({"post", "ESCAPES-0001", "-10"});
  const auto entries = OperationEntries(station.path() / "journal.log");
  ASSERT_FALSE(entries.empty()) << run.output;
  EXPECT_EQ(entries.back().at("message"), R"(a\xC2\x85b\xE2\x80\xA8c\x9B2Jd\x1B[2Je\x7F)");
  for (const char c : ReadTextFile(station.path() / "journal.log")) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || c == '\r' || c == '\n') << int(byte);
  }
}

}  // namespace
