// The journal's two files as the plug-in reads them: the next op, the
// postings still open, and which of them a rotation carries, twice round,
// for this release's lines and the previous release's.
#include "plugin/journal_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::journal::CarriedLine;
using velmora::journal::Field;
using velmora::journal::FormatLine;
using velmora::journal::JournalScan;
using velmora::journal::Line;
using velmora::journal::LineKind;
using velmora::journal::OpenPosting;
using velmora::journal::Part;

std::string Posting(uint64_t op, const char* outcome, LineKind kind = LineKind::kPost) {
  Line line;
  line.time = "2027-01-04 10:00:00.000";
  line.kind = kind;
  line.Set(Field::kOp, static_cast<int64_t>(op));
  line.Set(Field::kCard, "****7890");
  if (kind != LineKind::kBalance) line.Set(Field::kAmount, -static_cast<int64_t>(op));
  line.Set(Field::kOutcome, outcome);
  return FormatLine(line);
}

std::string Reconciled(uint64_t op) {
  Line line;
  line.time = "2027-01-04 11:00:00.000";
  line.kind = LineKind::kReconcile;
  line.Set(Field::kOp, static_cast<int64_t>(op));
  line.Set(Field::kResult, "booked");
  return FormatLine(line);
}

// The texts of the postings whose last line is in part.
std::vector<std::string> LastIn(const JournalScan& scan, Part part) {
  std::vector<std::string> texts;
  for (const OpenPosting* posting : scan.LastIn(part)) texts.push_back(posting->text);
  return texts;
}

// A rotation as the plug-in makes it: the open postings of FILE.1 carried
// to the end of FILE, FILE moved, and carried again into the new FILE.
void Rotate(JournalScan& scan) {
  std::vector<std::string> carried;
  for (const std::string& text : LastIn(scan, Part::kRotated)) {
    carried.push_back(CarriedLine(text));
  }
  for (const std::string& line : carried) scan.Take(line, Part::kCurrent);
  scan.Rotate();
  for (const std::string& line : carried) scan.Take(line, Part::kCurrent);
}

TEST(JournalScan, NextOpIsOneMoreThanTheLargestInBothFiles) {
  JournalScan scan;
  EXPECT_EQ(scan.NextOp(), 1u);
  scan.Take(Posting(41, "approved"), Part::kRotated);
  scan.Take(Posting(7, "approved", LineKind::kBalance), Part::kCurrent);
  EXPECT_EQ(scan.NextOp(), 42u);
  // A reconcile line's op, a start line, text: no op.
  scan.Take(Reconciled(99), Part::kCurrent);
  scan.Take("2027-01-04 10:00:00.000 start op=500\r\n", Part::kCurrent);
  scan.Take("op=600\r\n", Part::kCurrent);
  EXPECT_EQ(scan.NextOp(), 42u);
  // FILE.1 goes: its ops with it.
  scan.Rotate();
  EXPECT_EQ(scan.NextOp(), 8u);
}

TEST(JournalScan, APostingIsOpenUntilItEndsOrIsReconciled) {
  JournalScan scan;
  scan.Take(Posting(1, "begun"), Part::kRotated);
  scan.Take(Posting(2, "begun"), Part::kRotated);
  scan.Take(Posting(3, "begun"), Part::kRotated);
  scan.Take(Posting(4, "begun"), Part::kCurrent);
  scan.Take(Posting(5, "in-doubt", LineKind::kTestPost), Part::kCurrent);
  scan.Take(Posting(1, "approved"), Part::kRotated);
  scan.Take(Posting(2, "in-doubt"), Part::kCurrent);
  // Torn before its outcome: it ends nothing.
  const std::string approved = Posting(3, "approved");
  scan.Take(approved.substr(0, approved.find(" outcome=")), Part::kCurrent);
  ASSERT_EQ(scan.Begun().size(), 2u);
  EXPECT_EQ(*scan.Begun()[0]->line.Op(), 3u);
  EXPECT_EQ(*scan.Begun()[1]->line.Op(), 4u);
  EXPECT_EQ(LastIn(scan, Part::kRotated), (std::vector<std::string>{Posting(3, "begun")}));
  EXPECT_EQ(LastIn(scan, Part::kCurrent),
            (std::vector<std::string>{Posting(2, "in-doubt"), Posting(4, "begun"),
                                      Posting(5, "in-doubt", LineKind::kTestPost)}));
  scan.Take(Reconciled(2), Part::kCurrent);
  scan.Take(Reconciled(3), Part::kCurrent);
  scan.Take(Posting(4, "declined"), Part::kCurrent);
  EXPECT_TRUE(scan.Begun().empty());
  EXPECT_TRUE(LastIn(scan, Part::kRotated).empty());
  EXPECT_EQ(LastIn(scan, Part::kCurrent),
            (std::vector<std::string>{Posting(5, "in-doubt", LineKind::kTestPost)}));
}

// A posting in doubt stays in the two files however many rotations pass:
// carried when FILE.1 goes, left where it is while it is in FILE.
TEST(JournalScan, RotationsCarryAPostingInDoubtTwiceRound) {
  const std::string inDoubt = Posting(5, "in-doubt");
  const std::string old =
      "2027-01-04 15:21:00.592 post card=****7890 amount=-10 seq=1 server=127.0.0.1:34423 ms=26 "
      "status=99 code=-11003 outcome=in-doubt message=\"Received response - LRC Check "
      "failed.\"\r\n";
  JournalScan scan;
  scan.Take(old, Part::kRotated);
  scan.Take(inDoubt, Part::kRotated);
  scan.Take(Posting(6, "in-doubt"), Part::kRotated);
  scan.Take(Reconciled(6), Part::kCurrent);
  const std::vector<std::string> carried = {CarriedLine(inDoubt), CarriedLine(old)};

  Rotate(scan);  // carried into the new FILE
  EXPECT_EQ(LastIn(scan, Part::kCurrent), carried);
  EXPECT_TRUE(LastIn(scan, Part::kRotated).empty());
  Rotate(scan);  // in FILE.1 now, nothing carried
  EXPECT_EQ(LastIn(scan, Part::kRotated), carried);
  EXPECT_TRUE(LastIn(scan, Part::kCurrent).empty());
  Rotate(scan);  // carried again, byte for byte, still once each
  EXPECT_EQ(LastIn(scan, Part::kCurrent), carried);
  EXPECT_EQ(scan.NextOp(), 6u);  // the carried op's, the only one left
}

}  // namespace
