// Rotation keeps every posting that is not over: when FILE.1 is replaced,
// each posting whose last line is in it, still begun or in doubt and not
// reconciled (judged over both files), goes into the new FILE first, its
// line byte for byte with carried=1 before outcome=, and at the end of the
// old FILE too, so that it is in the two files whatever happens. Round and
// round: a posting in doubt stays until a reconcile line names it.
#include <gtest/gtest.h>

#include "tests/support/journal_fixture.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kJournalSettings[] = "[Settings]\r\nJournalFile=journal.log\r\n";
const std::string kHeader = "# Velmora journal 1\r\n";

// A line that takes FILE past the limit: no journal line, only bytes.
const std::string kPadding = std::string(1024 * 1024 + 10, 'o') + "\r\n";

std::string Reconciled(uint64_t op) {
  velmora::journal::Line line;
  line.time = "2027-01-04 12:00:00.000";
  line.kind = LineKind::kReconcile;
  line.Set(Field::kOp, static_cast<int64_t>(op));
  line.Set(Field::kResult, "not-booked");
  line.Set(Field::kNote, "called the card system");
  return velmora::journal::FormatLine(line);
}

// The lines of text that follow the header, each with its line end.
std::vector<std::string> LinesAfterHeader(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = kHeader.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? end : end + 1 - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

bool Holds(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST(JournalRotation, OpenPostingsAreCarriedTwiceRoundUntilReconciled) {
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  const fs::path journal = station.path() / "journal.log";
  const fs::path rotated = station.path() / "journal.log.1";
  const std::string inDoubt =
      Final("2027-01-04 10:00:05.000", 5, "-5", "-11003", "in-doubt", "LRC Check failed.");
  const std::string reconciledInDoubt =
      Final("2027-01-04 10:00:06.000", 6, "-6", "-11003", "in-doubt", "LRC Check failed.");
  const std::string approved = Final("2027-01-04 10:00:07.000", 7, "-7", "0", "approved", "");
  // Cut off, its process gone: the load ends it, after the rotation.
  const std::string begun = Begun("2027-01-04 10:00:08.000", 8, "-8", EndedProcessText());
  WriteTextFile(rotated, kHeader + inDoubt + reconciledInDoubt + approved + begun);
  WriteTextFile(journal, kHeader + Reconciled(6) + kPadding);
  const std::string carriedInDoubt = velmora::journal::CarriedLine(inDoubt);
  const std::string carriedBegun = velmora::journal::CarriedLine(begun);
  // A station's load and posting: the first line moves FILE.
  const auto run = [&] {
    const ProgramResult result = station.Run({"post", "1234", "-1"});
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_LT(fs::file_size(journal), 8192u);
  };

  // First round: the new FILE begins with the two still open.
  const std::string beforeFirst = ReadTextFile(journal);
  run();
  std::string current = ReadTextFile(journal);
  std::vector<std::string> lines = LinesAfterHeader(current);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], carriedInDoubt);
  EXPECT_EQ(lines[1], carriedBegun);
  EXPECT_EQ(ReadTextFile(rotated), beforeFirst + carriedInDoubt + carriedBegun);
  EXPECT_FALSE(Holds(current, " op=6 ") || Holds(current, " op=7 "));
  // The cut-off one ended in the new FILE, once.
  std::string unfinished;
  for (const std::string& line : lines) {
    if (Holds(line, " op=8 ") && Holds(line, " reason=unfinished")) {
      EXPECT_TRUE(unfinished.empty()) << line;
      unfinished = line;
    }
  }
  ASSERT_FALSE(unfinished.empty()) << current;

  // Second round: both are in FILE, which becomes FILE.1: nothing carried.
  WriteTextFile(journal, current + kPadding);
  run();
  current = ReadTextFile(journal);
  EXPECT_FALSE(Holds(current, " op=5 ") || Holds(current, " op=8 ")) << current;
  EXPECT_TRUE(Holds(ReadTextFile(rotated), carriedInDoubt));
  EXPECT_TRUE(Holds(ReadTextFile(rotated), unfinished));

  // Third round: FILE.1 goes, so both are carried again, byte for byte.
  WriteTextFile(journal, current + kPadding);
  run();
  current = ReadTextFile(journal);
  lines = LinesAfterHeader(current);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], carriedInDoubt);
  EXPECT_EQ(lines[1], velmora::journal::CarriedLine(unfinished));

  // The report lists each once.
  const ProgramResult report = RunKtnclient({"in-doubt", journal.string(), rotated.string()});
  EXPECT_EQ(report.exitCode, 1u) << report.output;
  EXPECT_EQ(Lines(report.output).size(), 3u) << report.output;

  // Reconciled: carried no more. Two rounds later it is gone.
  WriteTextFile(journal, current + Reconciled(5) + Reconciled(8) + kPadding);
  run();
  current = ReadTextFile(journal);
  WriteTextFile(journal, current + kPadding);
  run();
  EXPECT_FALSE(Holds(ReadTextFile(journal), " op=5 ") || Holds(ReadTextFile(journal), " op=8 "));
  EXPECT_FALSE(Holds(ReadTextFile(rotated), " op=5 ") || Holds(ReadTextFile(rotated), " op=8 "));
}

}  // namespace
