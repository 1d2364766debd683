// The postings in doubt over a journal's lines, written by the journal's
// own writer: a posting counts by its last line that ends it, across FILE.1
// and FILE; one cut off in the call shows its begun line's time; an
// operator's reconcile lines, the latest of each op standing; and the
// postings that the card system cannot tell apart. The same journal gives
// the same postings fed whole, a byte at a time or in chunks of any size.
#include "tools/ktn_client/journal_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/journal_fixture.h"

namespace {

using ktn::client::JournalTally;
using ktn::client::PostingInDoubt;
using ktn::client::Reconciliation;
using plugin_test::Begun;
using plugin_test::Final;
using plugin_test::OperationLine;
using plugin_test::PostingLines;
using velmora::journal::Field;
using velmora::journal::FormatLine;
using velmora::journal::LineKind;

const std::string kHead = std::string(velmora::journal::kJournalHeader) + "\r\n";

std::string Reconcile(uint64_t op, Reconciliation result, std::string_view note = "") {
  return FormatLine(ktn::client::ReconcileLine("2026-12-19 08:00:00.000", op, result, note));
}

// "op time [unfinished] [booked|not-booked] [alike=a,b]" for each posting.
std::vector<std::string> Describe(const std::vector<PostingInDoubt>& postings) {
  std::vector<std::string> described;
  for (const PostingInDoubt& p : postings) {
    const std::string* op = p.line.Find(Field::kOp);
    std::string d = (op != nullptr ? *op : std::string("-")) + ' ' + p.time;
    if (p.unfinished) d += " unfinished";
    if (p.reconciled) d += ' ' + std::string(ktn::client::ResultWord(*p.reconciled));
    for (std::size_t i = 0; i < p.alike.size(); ++i) {
      d += (i == 0 ? " alike=" : ",") + std::to_string(p.alike[i]);
    }
    described.push_back(std::move(d));
  }
  return described;
}

// The files, oldest first, each fed in pieces of chunk bytes (0: whole).
std::vector<std::string> Tally(const std::vector<std::string>& files, std::size_t chunk = 0) {
  JournalTally tally;
  for (const std::string& file : files) {
    const std::size_t step = chunk == 0 ? file.size() + 1 : chunk;
    for (std::size_t at = 0; at < file.size(); at += step) tally.Feed(file.substr(at, step));
    tally.EndFile();
  }
  return Describe(tally.InDoubt());
}

struct TallyCase {
  const char* what;
  std::vector<std::string> files;  // oldest first
  std::vector<std::string> inDoubt;
};

const std::vector<TallyCase>& Cases() {
  const std::string start = FormatLine([] {
    velmora::journal::Line l;
    l.time = "2026-12-18 08:00:00.000";
    l.kind = LineKind::kStart;
    l.text = "version=1.3.0.0";
    return l;
  }());
  const std::string approved1 =
      Begun("2026-12-18 09:00:00.000", 1, "-10") +
      Final("2026-12-18 09:00:01.000", 1, "-10", "0", "approved", "TSN: TransID=7");
  const std::string inDoubt2 = Begun("2026-12-18 09:01:00.000", 2, "500") +
                               Final("2026-12-18 09:01:03.000", 2, "500", "-11003", "in-doubt",
                                     "Received response - LRC Check failed.");
  // Cut off in the call, and finished by the next load.
  const std::string unfinished3 =
      Begun("2026-12-18 09:02:00.000", 3, "-20") +
      FormatLine(OperationLine("2026-12-18 10:00:00.000", LineKind::kPost, 3,
                               {{Field::kAmount, "-20"},
                                {Field::kOutcome, "in-doubt"},
                                {Field::kReason, "unfinished"}}));
  const std::string others =
      Final("2026-12-18 09:03:00.000", 4, "-7", "51", "declined", "No.") +
      Final("2026-12-18 09:04:00.000", 5, "-1", "-11000", "failed", "x") +
      FormatLine(OperationLine("2026-12-18 09:05:00.000", LineKind::kBalance, 6,
                               {{Field::kCode, "-11003"}, {Field::kOutcome, "failed"}}));
  const std::string begun7 = Begun("2026-12-18 09:06:00.000", 7, "-3");
  // The last release's line: no op, each line a posting of its own.
  const std::string older =
      "2025-06-01 10:00:00.000 post card=****7890 amount=-5 seq=1 server=10.1.2.3:21793 ms=10 "
      "status=99 code=-11002 outcome=in-doubt message=\"TCP/IP Socket Error\"\r\n";
  const std::string approvedLine = Final("2026-12-18 09:00:05.000", 8, "-25", "0", "approved", "");
  static const std::vector<TallyCase> cases = {
      {"what may have been booked, and nothing else",
       {kHead + start + approved1 + inDoubt2 + unfinished3 + others + begun7},
       {"2 2026-12-18 09:01:03.000", "3 2026-12-18 09:02:00.000 unfinished",
        "7 2026-12-18 09:06:00.000 unfinished"}},
      {"a posting ends in FILE that began in FILE.1",
       {kHead + Begun("2026-12-18 09:00:00.000", 1, "-10") +
            Begun("2026-12-18 09:00:03.000", 2, "-20"),
        kHead + Final("2026-12-18 09:00:01.000", 1, "-10", "0", "approved", "")},
       {"2 2026-12-18 09:00:03.000 unfinished"}},
      {"cut off with its begun line in no file read: the unfinished line's own time",
       {kHead + FormatLine(OperationLine("2026-12-18 10:00:00.000", LineKind::kPost, 3,
                                         {{Field::kAmount, "-20"},
                                          {Field::kOutcome, "in-doubt"},
                                          {Field::kReason, "unfinished"}}))},
       {"3 2026-12-18 10:00:00.000 unfinished"}},
      {"a last line torn before its outcome leaves the posting begun",
       {kHead + Begun("2026-12-18 09:00:00.000", 8, "-25") +
        approvedLine.substr(0, approvedLine.find(" outcome=") + 12)},
       {"8 2026-12-18 09:00:00.000 unfinished"}},
      {"a torn line ends only its own file: FILE's first line is whole",
       {kHead + Begun("2026-12-18 09:00:00.000", 8, "-25") + approvedLine.substr(0, 40),
        approvedLine},
       {}},
      {"a later line without its outcome does not reopen an ended posting",
       {kHead + approvedLine + approvedLine.substr(0, approvedLine.find(" outcome="))},
       {}},
      {"the last release's lines, without op",
       {older + older},
       {"- 2025-06-01 10:00:00.000", "- 2025-06-01 10:00:00.000"}},
      {"reconciled, the latest result of each op standing, in either file",
       {kHead + approved1 + inDoubt2 + unfinished3 + begun7 + Reconcile(2, Reconciliation::kBooked),
        kHead + Reconcile(3, Reconciliation::kBooked, "card system ref 4711") +
            Reconcile(2, Reconciliation::kNotBooked) +
            // An op that is not in doubt, and one that no line has: nothing.
            Reconcile(1, Reconciliation::kBooked) + Reconcile(99, Reconciliation::kBooked)},
       {"2 2026-12-18 09:01:03.000 not-booked", "3 2026-12-18 09:02:00.000 unfinished booked",
        "7 2026-12-18 09:06:00.000 unfinished"}},
      // An operator who recorded a posting while it still ran (begun) did
      // not know how it would end: the line that ended it stands alone.
      {"a reconcile line before the posting's last line does not count for it",
       {kHead + Begun("2026-12-18 09:01:00.000", 2, "500") +
        Reconcile(2, Reconciliation::kNotBooked) +
        Final("2026-12-18 09:01:03.000", 2, "500", "-11003", "in-doubt", "m") +
        Begun("2026-12-18 09:02:00.000", 3, "-20") + Reconcile(3, Reconciliation::kBooked)},
       {"2 2026-12-18 09:01:03.000", "3 2026-12-18 09:02:00.000 unfinished booked"}},
      {"alike: in doubt with approved, in doubt and reconciled as booked",
       {kHead + PostingLines(11, "1", "-10", "in-doubt", "-11003") +
        PostingLines(12, "1", "-10", "approved", "0") +
        PostingLines(13, "1", "-10", "in-doubt", "-11002") +
        PostingLines(14, "1", "-10", "in-doubt", "-11003") +
        Reconcile(14, Reconciliation::kBooked)},
       {"11 2026-12-18 09:00:03.000 alike=11,12,13,14",
        "13 2026-12-18 09:00:03.000 alike=11,12,13,14",
        "14 2026-12-18 09:00:03.000 booked alike=11,12,13,14"}},
      {"not alike: declined, failed, reconciled as not booked, another seq or amount",
       {kHead + PostingLines(21, "1", "-10", "in-doubt", "-11003") +
        PostingLines(22, "1", "-10", "declined", "51") +
        PostingLines(23, "1", "-10", "failed", "-11000") +
        PostingLines(24, "1", "-10", "in-doubt", "-11003") +
        Reconcile(24, Reconciliation::kNotBooked) + PostingLines(25, "2", "-10", "approved", "0") +
        PostingLines(26, "1", "-11", "approved", "0")},
       {"21 2026-12-18 09:00:03.000", "24 2026-12-18 09:00:03.000 not-booked alike=21,24"}},
  };
  return cases;
}

TEST(JournalTally, CountsEachPostingByItsLastLine) {
  for (const TallyCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Tally(c.files), c.inDoubt);
  }
}

// A line split anywhere, even a byte at a time, reads as it does whole.
TEST(JournalTally, ReadsTheSameInPiecesOfAnySize) {
  for (const TallyCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    for (const std::size_t chunk : {1, 2, 3, 7, 64, 1000}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(Tally(c.files, chunk), c.inDoubt);
    }
  }
}

// The report's line of a posting in doubt comes whole from its last line;
// a line as long as a whole file of them is read as one line.
TEST(JournalTally, KeepsTheLastLineAndReadsALongLineAsOne) {
  const std::string message(1 << 20, 'x');
  const std::string inDoubt =
      Final("2026-12-18 09:01:03.000", 2, "500", "-11003", "in-doubt", message);
  JournalTally tally;
  tally.Feed(kHead + Begun("2026-12-18 09:01:00.000", 2, "500"));
  for (std::size_t at = 0; at < inDoubt.size(); at += 4096) tally.Feed(inDoubt.substr(at, 4096));
  tally.EndFile();
  const std::vector<PostingInDoubt> postings = tally.InDoubt();
  ASSERT_EQ(postings.size(), 1u);
  EXPECT_EQ(FormatLine(postings[0].line), inDoubt);
  // Without its end, the line is torn: a message cut before its closing
  // quote is not read, the fields before it are.
  JournalTally torn;
  torn.Feed(kHead + inDoubt.substr(0, inDoubt.size() - 3));
  torn.EndFile();
  ASSERT_EQ(torn.InDoubt().size(), 1u);
  EXPECT_EQ(torn.InDoubt()[0].line.Find(Field::kMessage), nullptr);
  EXPECT_EQ(*torn.InDoubt()[0].line.Find(Field::kCode), "-11003");
}

// What ktnclient reconciled writes: the note escaped as a message is, every
// card number in it masked, and read back by the tally.
TEST(JournalTally, ReconcileLineAsWritten) {
  EXPECT_EQ(
      Reconcile(17, Reconciliation::kBooked, "seen \"booked\" for 6036001234567890\x1b[2J\\ ok"),
      "2026-12-19 08:00:00.000 reconcile op=17 result=booked "
      "note=\"seen \\\"booked\\\" for ****7890\\x1B[2J\\\\ ok\"\r\n");
  EXPECT_EQ(Reconcile(18446744073709551615u, Reconciliation::kNotBooked),
            "2026-12-19 08:00:00.000 reconcile op=18446744073709551615 result=not-booked "
            "note=\"\"\r\n");
}

}  // namespace
