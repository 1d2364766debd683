// The previous release's journal, adopted at the first load: a journal and
// a rotated pair that the 1.1.0 plug-in wrote against its simulator
// (tests/data/journal_1_1_0*.log: approved, declined, in doubt and failed
// postings; the pair's FILE.1 is the last lines of the 1 MiB file that
// 1.1.0 rotated, so that the fixture stays small). Each file becomes its
// header, then its old bytes unchanged, then this release's lines; the
// postings that 1.1.0 left in doubt stay listed; an adoption cut off is
// completed from its copy.
#include <gtest/gtest.h>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kJournalSettings[] = "[Settings]\r\nJournalFile=journal.log\r\n";
const std::string kHeader = "# Velmora journal 1\r\n";

std::string Fixture(const char* name) { return ReadTextFile(fs::path(KTN_TEST_DATA) / name); }

// No copy of an adoption is left beside the journal.
void ExpectNoAdoptionCopies(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".adopted") || name.ends_with(".adopting")) << name;
  }
}

TEST(JournalAdoption, AJournalAndARotatedPairOfThePreviousReleaseAreKeptByteForByte) {
  const struct {
    const char* name;
    const char* file;
    const char* rotated;               // nullptr: none
    std::vector<std::string> inDoubt;  // the amounts that 1.1.0 left in doubt
  } cases[] = {
      {"one journal", "journal_1_1_0.log", nullptr, {"amount=-10", "amount=30"}},
      {"a rotated pair",
       "journal_1_1_0_rotated.log",
       "journal_1_1_0_rotated.log.1",
       {"amount=-11", "amount=-12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StationDir station("fake_ktnlink.dll", kJournalSettings);
    const fs::path journal = station.path() / "journal.log";
    const fs::path rotated = station.path() / "journal.log.1";
    const std::string old = Fixture(c.file);
    const std::string oldRotated = c.rotated != nullptr ? Fixture(c.rotated) : "";
    ASSERT_FALSE(old.empty());
    WriteTextFile(journal, old);
    if (c.rotated != nullptr) WriteTextFile(rotated, oldRotated);

    const ProgramResult check = RunKtnclient({"journal", journal.string()});
    EXPECT_EQ(check.exitCode, 0u) << check.output;
    EXPECT_EQ(CountLines(check.output, journal.string() + ": usable: a 1.1.0 journal: the plug-in "
                                                          "adopts it at its next load"),
              1u)
        << check.output;

    for (int load = 0; load < 2; ++load) {
      const ProgramResult run = station.Run({"balance", "1234", "post", "1234", "-20"});
      EXPECT_EQ(run.exitCode, 0u) << run.output;
    }
    const std::string text = ReadTextFile(journal);
    ASSERT_TRUE(text.starts_with(kHeader + old)) << text.substr(0, 200);
    if (c.rotated != nullptr) {
      EXPECT_EQ(ReadTextFile(rotated), kHeader + oldRotated);
    }
    ExpectNoAdoptionCopies(station.path());
    // This release's lines follow, numbered from 1 (1.1.0 wrote no op).
    const std::vector<std::string> lines = Lines(text.substr(kHeader.size() + old.size()));
    std::vector<std::string> ops;
    for (const std::string& line : lines) {
      JournalEntry entry = ParseJournalLine(line);
      if (entry["kind"] == "start") continue;
      ops.push_back(entry["op"] + ":" + entry["outcome"]);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"1:approved", "2:begun", "2:approved", "3:approved",
                                             "4:begun", "4:approved"}));

    // The report still lists what 1.1.0 left in doubt.
    std::vector<std::string> files = {journal.string()};
    if (c.rotated != nullptr) files.push_back(rotated.string());
    files.insert(files.begin(), "in-doubt");
    const ProgramResult report = RunKtnclient(files);
    EXPECT_EQ(report.exitCode, 1u) << report.output;
    EXPECT_EQ(Lines(report.output).size(), c.inDoubt.size() + 1) << report.output;  // and the total
    for (const std::string& amount : c.inDoubt) {
      EXPECT_NE(report.output.find(amount), std::string::npos) << report.output;
    }
  }
}

// A load cut off while it adopted: the whole copy beside the file stands
// until the file has its header, which goes in last, so the next load
// completes the file from the copy; a copy left after the file was done
// is dropped.
TEST(JournalAdoption, AnAdoptionCutOffIsCompletedFromItsCopy) {
  const std::string old = Fixture("journal_1_1_0.log");
  const struct {
    const char* name;
    std::string file;  // as the cut left it
  } cases[] = {
      // The old lines moved along by half, the header not yet written.
      {"cut while the lines moved", old.substr(0, kHeader.size()) + old.substr(0, old.size() / 2) +
                                        old.substr(kHeader.size() + old.size() / 2)},
      {"cut before the copy was dropped", kHeader + old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StationDir station("fake_ktnlink.dll", kJournalSettings);
    const fs::path journal = station.path() / "journal.log";
    WriteTextFile(journal, c.file);
    WriteTextFile(station.path() / "journal.log.adopted", kHeader + old);
    const ProgramResult run = station.Run({"post", "1234", "-20"});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    const std::string text = ReadTextFile(journal);
    EXPECT_TRUE(text.starts_with(kHeader + old)) << text.substr(0, 200);
    EXPECT_EQ(OperationEntries(journal).back().at("op"), "1");
    ExpectNoAdoptionCopies(station.path());
  }
}

}  // namespace
