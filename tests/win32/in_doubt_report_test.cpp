// ktnclient in-doubt and ktnclient reconciled over fixture journals, through
// the real ktnclient.exe: what a station's journal leaves in doubt, for one
// station or a fleet folder, as text and as CSV; a FILE.1 not yet made;
// the postings that the card system cannot tell apart; totals with debits
// and credits apart; and an operator's reconcile lines, written under the
// journal's lock, taking postings out of the report.
#include "plugin_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin/journal_lock.h"
#include "tests/support/journal_fixture.h"

namespace {

using plugin_test::Begun;
using plugin_test::BinDir;
using plugin_test::Final;
using plugin_test::Lines;
using plugin_test::OperationLine;
using plugin_test::PostingLines;
using plugin_test::ProgramResult;
using plugin_test::ReadTextFile;
using plugin_test::TempDir;
using plugin_test::WriteTextFile;
using velmora::journal::Field;
using velmora::journal::FormatLine;
using velmora::journal::LineKind;

const std::string kHead = std::string(velmora::journal::kJournalHeader) + "\r\n";

ProgramResult Ktnclient(const std::vector<std::string>& arguments) {
  return plugin_test::RunProgram(BinDir() / "ktnclient.exe", arguments, BinDir(), 60000);
}

// The output's lines but the totals line (stderr's, with --csv), and that.
std::vector<std::string> RowsOf(const std::string& output, std::string* totals = nullptr) {
  std::vector<std::string> rows;
  for (const std::string& line : Lines(output)) {
    if (line.starts_with("in doubt: ")) {
      if (totals != nullptr) *totals = line;
    } else {
      rows.push_back(line);
    }
  }
  return rows;
}

std::string StartLine() {
  velmora::journal::Line line;
  line.time = "2026-12-18 08:00:00.000";
  line.kind = LineKind::kStart;
  line.text = "settings port=21793";
  return FormatLine(line);
}

// One line per posting whose last line (by op, across FILE.1 and FILE) is
// in doubt or only begun, then the total; approved, declined and failed
// postings and balance queries are not listed. One cut off in the call
// shows its begun line's time, not the time of the load that finished it.
TEST(InDoubtReport, ListsWhatMayHaveBeenBooked) {
  const std::string start = StartLine();
  // The older file: a posting that ended in the newer one, and one cut off
  // whose unfinished line the next load wrote into the newer one.
  const std::string older = kHead + start + Begun("2026-12-18 09:00:00.000", 1, "-10") +
                            Begun("2026-12-18 09:00:03.000", 2, "-20");
  const std::string newer =
      kHead + start +
      Final("2026-12-18 09:00:01.000", 1, "-10", "0", "approved", "TSN: TransID=7") +
      FormatLine(OperationLine("2026-12-18 09:10:00.000", LineKind::kPost, 2,
                               {{Field::kAmount, "-20"},
                                {Field::kOutcome, "in-doubt"},
                                {Field::kReason, "unfinished"}})) +
      FormatLine(OperationLine("2026-12-18 09:11:00.000", LineKind::kBalance, 3,
                               {{Field::kMs, "10010"},
                                {Field::kStatus, "99"},
                                {Field::kCode, "-11003"},
                                {Field::kOutcome, "failed"},
                                {Field::kMessage, "x"}})) +
      Begun("2026-12-18 09:12:00.000", 4, "500") +
      Final("2026-12-18 09:12:03.000", 4, "500", "-11003", "in-doubt",
            "Received response - LRC \"Check\" failed.") +
      Final("2026-12-18 09:13:00.000", 5, "-7", "51", "declined", "Insufficient funds.") +
      Final("2026-12-18 09:14:00.000", 6, "-1", "-11000", "failed", "Connection error.") +
      Begun("2026-12-18 09:15:00.000", 7, "-3");

  const TempDir dir;
  WriteTextFile(dir.path() / "journal.txt", newer);
  WriteTextFile(dir.path() / "journal.txt.1", older);
  WriteTextFile(dir.path() / "first-day.txt", newer);
  const std::string journal = (dir.path() / "journal.txt").string();
  const std::string rotated = (dir.path() / "journal.txt.1").string();

  // op, time, terminal, card, amount, seq, request date and time, code,
  // reason, server; then customer and message.
  const auto expected = [&](const char* op, const char* time, const char* amount,
                            const std::string& end) {
    return std::string("op=") + op + ' ' + time + " terminal=00001 card=****7890 amount=" + amount +
           " seq=" + op + " request-date=20261218 request-time=18:29:58" + end;
  };
  const std::string server = " server=127.0.0.1:21793 customer=1";
  const std::vector<std::string> listed = {
      expected("2", "2026-12-18 09:00:03.000", "-20", " reason=unfinished" + server),
      expected(
          "4", "2026-12-18 09:12:03.000", "500",
          " code=-11003" + server + " message=\"Received response - LRC \\\"Check\\\" failed.\""),
      expected("7", "2026-12-18 09:15:00.000", "-3", " reason=unfinished" + server),
  };
  const std::string totals = "in doubt: 3 postings, debits -23 credits 500";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"in-doubt", journal, rotated},
        std::vector<std::string>{"in-doubt", rotated, journal}}) {
    const ProgramResult both = Ktnclient(arguments);
    EXPECT_EQ(both.exitCode, 1u) << both.output;
    std::vector<std::string> all = listed;
    all.push_back(totals);
    EXPECT_EQ(Lines(both.output), all) << both.output;
  }

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    DWORD exitCode;
    const char* says;
  };
  for (const Case& c : {
           // Without the older file op 2's begun line is not read: its
           // unfinished line's own time.
           Case{"FILE alone: FILE.1 is not read",
                {"in-doubt", journal},
                1,
                "op=2 2026-12-18 09:10:00.000"},
           Case{"FILE.1 alone", {"in-doubt", rotated}, 1, "in doubt: 2 postings, debits -30"},
           Case{"a FILE.1 not made yet counts as empty",
                {"in-doubt", (dir.path() / "first-day.txt").string(),
                 (dir.path() / "first-day.txt.1").string()},
                1,
                "in doubt: 3 postings, debits -23 credits 500"},
           Case{"a file named twice is read once",
                {"in-doubt", journal, journal, (dir.path() / "./journal.txt").string()},
                1,
                "in doubt: 3 postings, debits -23 credits 500"},
           Case{"a file that is not there, after those that are",
                {"in-doubt", journal, (dir.path() / "missing.txt").string()},
                2,
                "in doubt: 3 postings"},
           Case{"a file that is not there",
                {"in-doubt", (dir.path() / "missing.txt").string()},
                2,
                "cannot read"},
           Case{"a device", {"in-doubt", "NUL"}, 2, "not a file on a disk"},
           Case{"no file", {"in-doubt"}, 2, "usage: ktnclient"},
           Case{"no file, only --csv", {"in-doubt", "--csv"}, 2, "usage: ktnclient"},
       }) {
    SCOPED_TRACE(c.what);
    const ProgramResult r = Ktnclient(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

// A power cut while the final line of a posting is written leaves that line
// torn at the file's end, without its line end. Only a line that carries
// its outcome ends the posting: one torn before (or inside) the outcome
// leaves the posting begun, so in doubt; one torn after it stands.
TEST(InDoubtReport, ATornLastLineEndsThePostingOnlyWithItsOutcome) {
  const std::string begun = kHead + Begun("2026-12-18 09:00:00.000", 9, "-25");
  const std::string approved =
      Final("2026-12-18 09:00:03.000", 9, "-25", "0", "approved", "TSN: TransID=9");
  const std::string inDoubt =
      Final("2026-12-18 09:00:03.000", 9, "-25", "-11002", "in-doubt", "TCP/IP Socket Error");
  struct Case {
    const char* what;
    const std::string& line;  // the final line, cut ...
    const char* after;        // ... this many bytes after the first of these
    std::size_t bytes;
    const char* listed;  // the report's line, or "" for none
  };
  const std::string unfinished =
      "op=9 2026-12-18 09:00:00.000 terminal=00001 card=****7890 amount=-25 seq=9 "
      "request-date=20261218 request-time=18:29:58 reason=unfinished server=127.0.0.1:21793 "
      "customer=1";
  for (const Case& c : {
           Case{"cut before the outcome", approved, " outcome=", 0, unfinished.c_str()},
           Case{"cut inside the outcome's name", approved, " outcome=", 5, unfinished.c_str()},
           Case{"cut inside the outcome", approved, " outcome=", 13, unfinished.c_str()},
           Case{"cut at the outcome's end", approved, " outcome=", 17, ""},
           Case{"cut in the message of an approval", approved, " message=", 15, ""},
           Case{"cut in the message of a posting in doubt", inDoubt, " message=", 15,
                "op=9 2026-12-18 09:00:03.000 terminal=00001 card=****7890 amount=-25 seq=9 "
                "request-date=20261218 request-time=18:29:58 code=-11002 "
                "server=127.0.0.1:21793 customer=1"},
       }) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    WriteTextFile(dir.path() / "journal.txt",
                  begun + c.line.substr(0, c.line.find(c.after) + c.bytes));
    const ProgramResult r = Ktnclient({"in-doubt", (dir.path() / "journal.txt").string()});
    std::vector<std::string> expected;
    if (*c.listed != '\0') expected.push_back(c.listed);
    expected.push_back(*c.listed != '\0' ? "in doubt: 1 postings, debits -25 credits 0"
                                         : "in doubt: 0 postings, debits 0 credits 0");
    EXPECT_EQ(Lines(r.output), expected) << r.output;
    EXPECT_EQ(r.exitCode, *c.listed != '\0' ? 1u : 0u) << r.output;
  }
}

// Two loads' postings with the same terminal, seq, request date and time
// and amount (seq starts at 1 at every load) are marked with each other's
// op; the totals keep debits and credits apart; an amount outside 32 bits
// is a malformed line, listed but in neither sum.
TEST(InDoubtReport, AmbiguousPairsSplitTotalsAndMalformedAmounts) {
  const TempDir dir;
  const std::string journal = (dir.path() / "journal.log").string();
  WriteTextFile(journal, kHead + PostingLines(1, "1", "-198", "in-doubt", "-11003") +
                             PostingLines(2, "2", "50", "in-doubt", "-11002") +
                             // The next load: seq 1 again, the same second.
                             PostingLines(3, "1", "-198", "in-doubt", "-11003") +
                             PostingLines(4, "2", "50", "approved", "0") +
                             PostingLines(5, "3", "2147483648", "in-doubt", "-11003"));
  const ProgramResult r = Ktnclient({"in-doubt", journal});
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  std::string totals;
  const std::vector<std::string> rows = RowsOf(r.output, &totals);
  ASSERT_EQ(rows.size(), 4u) << r.output;
  const auto ambiguous = [](const std::string& row) {
    const std::size_t at = row.find(" ambiguous=");
    return at == std::string::npos ? std::string("none")
                                   : row.substr(at + 11, row.find(' ', at + 11) - at - 11);
  };
  EXPECT_TRUE(rows[0].starts_with("op=1 ")) << rows[0];
  EXPECT_EQ(ambiguous(rows[0]), "1,3");
  EXPECT_TRUE(rows[1].starts_with("op=2 ")) << rows[1];
  EXPECT_EQ(ambiguous(rows[1]), "2,4");  // an approved posting is the card system's too
  EXPECT_EQ(ambiguous(rows[2]), "1,3");
  EXPECT_NE(rows[3].find(" amount=2147483648 "), std::string::npos) << rows[3];
  EXPECT_EQ(ambiguous(rows[3]), "none");
  EXPECT_EQ(totals, "in doubt: 4 postings, debits -396 credits 50 (1 malformed)");
}

// A fleet's journals in one folder: each *.log with its .1, read per
// station; as CSV, the header row, then one row per posting naming its
// station's FILE, with CR LF line ends, and the total on stderr.
TEST(InDoubtReport, AFleetFolderAsCsv) {
  const TempDir dir;
  const std::string fleet = (dir.path() / "fleet").string();
  std::filesystem::create_directories(fleet);
  // Station 1: op 3 began in FILE.1 and ended approved in FILE; station 2
  // has no FILE.1 yet; a file that is no journal is left out.
  WriteTextFile(fleet + "\\st1.log.1", kHead + Begun("2026-12-18 09:00:00.000", 3, "-5") +
                                           PostingLines(4, "4", "-40", "in-doubt", "-11003"));
  WriteTextFile(fleet + "\\st1.log",
                kHead + Final("2026-12-18 09:00:01.000", 3, "-5", "0", "approved", "TSN") +
                    Final("2026-12-18 09:20:00.000", 5, "70", "-11002", "in-doubt",
                          "TCP/IP Socket Error, \"10060\""));
  WriteTextFile(fleet + "\\st2.log", kHead + Begun("2026-12-18 09:30:00.000", 1, "-8"));
  WriteTextFile(fleet + "\\notes.txt", kHead + Begun("2026-12-18 09:30:00.000", 1, "-99"));

  const ProgramResult csv = Ktnclient({"in-doubt", "--csv", fleet});
  EXPECT_EQ(csv.exitCode, 1u) << csv.output;
  std::string totals;
  const std::string st1 = fleet + "\\st1.log";
  const std::string st2 = fleet + "\\st2.log";
  EXPECT_EQ(
      RowsOf(csv.output, &totals),
      (std::vector<std::string>{
          "station,op,time,terminal,card,amount,seq,request-date,request-time,code,reason,"
          "server,customer,ambiguous,message",
          st1 + ",4,2026-12-18 09:00:03.000,00001,****7890,-40,4,20261218,18:29:58,-11003,,"
                "127.0.0.1:21793,1,,m",
          st1 + ",5,2026-12-18 09:20:00.000,00001,****7890,70,5,20261218,18:29:58,-11002,,"
                "127.0.0.1:21793,1,,\"TCP/IP Socket Error, \\\"\"10060\\\"\"\"",
          st2 + ",1,2026-12-18 09:30:00.000,00001,****7890,-8,1,20261218,18:29:58,,unfinished,"
                "127.0.0.1:21793,1,,",
      }))
      << csv.output;
  EXPECT_EQ(totals, "in doubt: 3 postings, debits -48 credits 70");
  EXPECT_EQ(csv.output.find("\r\r\n"), std::string::npos) << "CR LF as written";
  EXPECT_NE(csv.output.find("message\r\n"), std::string::npos) << csv.output;

  // The same as text: each row names its station.
  const ProgramResult text = Ktnclient({"in-doubt", fleet});
  EXPECT_EQ(text.exitCode, 1u) << text.output;
  const std::vector<std::string> rows = RowsOf(text.output, &totals);
  ASSERT_EQ(rows.size(), 3u) << text.output;
  EXPECT_TRUE(rows[0].starts_with("station=" + st1 + " op=4 ")) << rows[0];
  EXPECT_TRUE(rows[2].starts_with("station=" + st2 + " op=1 ")) << rows[2];
  EXPECT_EQ(totals, "in doubt: 3 postings, debits -48 credits 70");

  // A folder without a journal cannot stand for a fleet.
  const std::string empty = (dir.path() / "empty").string();
  std::filesystem::create_directories(empty);
  const ProgramResult none = Ktnclient({"in-doubt", empty});
  EXPECT_EQ(none.exitCode, 2u) << none.output;
  EXPECT_NE(none.output.find("no journal"), std::string::npos) << none.output;
}

// ktnclient reconciled appends one reconcile line per op; in-doubt then
// leaves those postings out. A later result replaces an earlier one (seen
// here in the ambiguity: a posting reconciled as not booked is nobody's
// twin). An op not in doubt, no journal, or a file that is not one: nothing
// written, exit status 2.
TEST(Reconciled, TakesPostingsOutOfTheReportAndNothingElse) {
  const TempDir dir;
  const std::string journal = (dir.path() / "journal.log").string();
  const std::string rotated = journal + ".1";
  // FILE.1: op 1 in doubt, op 2 approved; FILE: op 3 in doubt with op 1's
  // request (the next load), op 7 begun.
  WriteTextFile(rotated, kHead + PostingLines(1, "1", "-10", "in-doubt", "-11003") +
                             PostingLines(2, "2", "-15", "approved", "0"));
  WriteTextFile(journal, kHead + PostingLines(3, "1", "-10", "in-doubt", "-11003") +
                             Begun("2026-12-18 09:30:00.000", 7, "-3"));
  const auto listed = [&] {
    const ProgramResult r = Ktnclient({"in-doubt", journal, rotated});
    std::vector<std::string> ops;
    for (const std::string& row : RowsOf(r.output)) {
      const std::size_t ambiguous = row.find(" ambiguous=");
      ops.push_back(row.substr(0, row.find(' ')) +
                    (ambiguous == std::string::npos
                         ? ""
                         : row.substr(ambiguous, row.find(' ', ambiguous + 1) - ambiguous)));
    }
    return ops;
  };
  ASSERT_EQ(listed(),
            (std::vector<std::string>{"op=1 ambiguous=1,3", "op=3 ambiguous=1,3", "op=7"}));

  const ProgramResult notBooked =
      Ktnclient({"reconciled", journal, "3", "--not-booked", "--note", "not in the day's list"});
  EXPECT_EQ(notBooked.exitCode, 0u) << notBooked.output;
  ASSERT_EQ(Lines(notBooked.output).size(), 1u) << notBooked.output;
  EXPECT_TRUE(Lines(notBooked.output)[0].ends_with(
      " reconcile op=3 result=not-booked note=\"not in the day's list\""))
      << notBooked.output;
  EXPECT_TRUE(ReadTextFile(journal).ends_with(Lines(notBooked.output)[0] + "\r\n"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"op=1", "op=7"}));

  const ProgramResult booked = Ktnclient({"reconciled", journal, "3", "--booked"});
  EXPECT_EQ(booked.exitCode, 0u) << booked.output;
  EXPECT_EQ(listed(), (std::vector<std::string>{"op=1 ambiguous=1,3", "op=7"}));

  // Two ops at once; a card number in the note is masked.
  const ProgramResult both = Ktnclient(
      {"reconciled", journal, "1", "7", "--booked", "--note", "card 6036001234567890 booked"});
  EXPECT_EQ(both.exitCode, 0u) << both.output;
  EXPECT_EQ(Lines(both.output).size(), 2u) << both.output;
  EXPECT_EQ(listed(), std::vector<std::string>{});
  const ProgramResult report = Ktnclient({"in-doubt", journal, rotated});
  EXPECT_EQ(report.exitCode, 0u) << report.output;
  EXPECT_EQ(RowsOf(report.output), std::vector<std::string>{}) << report.output;
  const std::string written = ReadTextFile(journal);
  EXPECT_EQ(written.find("6036001234567890"), std::string::npos) << written;
  EXPECT_NE(written.find(" op=7 result=booked note=\"card ****7890 booked\"\r\n"),
            std::string::npos)
      << written;

  WriteTextFile(dir.path() / "Velmora.ini", "[Settings]\r\nJournalFile=journal.log\r\n");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* says;
  };
  for (const Case& c : {
           Case{"an approved op among ops in doubt",
                {"reconciled", journal, "1", "2", "--booked"},
                "op=2 is not in doubt"},
           Case{"an op that no line has", {"reconciled", journal, "99", "--booked"}, "op=99"},
           Case{"no journal there",
                {"reconciled", (dir.path() / "none.log").string(), "1", "--booked"},
                "cannot read"},
           Case{"a file that is not a journal",
                {"reconciled", (dir.path() / "Velmora.ini").string(), "1", "--booked"},
                "not a journal"},
           Case{"no result", {"reconciled", journal, "1"}, "usage"},
           Case{"two results", {"reconciled", journal, "1", "--booked", "--not-booked"}, "usage"},
           Case{"no op", {"reconciled", journal, "--booked"}, "usage"},
           Case{"op 0", {"reconciled", journal, "0", "--booked"}, "usage"},
           Case{"a note without its text",
                {"reconciled", journal, "1", "--booked", "--note"},
                "usage"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string before = ReadTextFile(journal);
    const ProgramResult r = Ktnclient(c.arguments);
    EXPECT_EQ(r.exitCode, 2u) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(ReadTextFile(journal), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.log"));
  EXPECT_EQ(ReadTextFile(dir.path() / "Velmora.ini"), "[Settings]\r\nJournalFile=journal.log\r\n");
}

// Just after a rotation FILE may be empty and the posting in FILE.1: the
// reconcile line goes into FILE after the header, as the plug-in writes
// it; a FILE whose last line was torn gets a line end first.
TEST(Reconciled, WritesAsThePlugInAppends) {
  const TempDir dir;
  const std::string journal = (dir.path() / "journal.log").string();
  WriteTextFile(journal + ".1", kHead + PostingLines(8, "1", "-10", "in-doubt", "-11003"));
  WriteTextFile(journal, "");
  const ProgramResult first = Ktnclient({"reconciled", journal, "8", "--booked"});
  EXPECT_EQ(first.exitCode, 0u) << first.output;
  EXPECT_EQ(ReadTextFile(journal), kHead + Lines(first.output).at(0) + "\r\n");

  const std::string torn =
      kHead + Begun("2026-12-18 09:30:00.000", 9, "-3") + "2026-12-18 09:30:01.000 post op=9 termi";
  WriteTextFile(journal, torn);
  const ProgramResult second = Ktnclient({"reconciled", journal, "9", "--not-booked"});
  EXPECT_EQ(second.exitCode, 0u) << second.output;
  EXPECT_EQ(ReadTextFile(journal), torn + "\r\n" + Lines(second.output).at(0) + "\r\n");
}

// reconciled takes the lock that every writer of the journal takes, and
// judges the journal as it is once it has it: a posting that another
// writer ends while reconciled waits is no longer in doubt.
TEST(Reconciled, WaitsForTheJournalLockAndJudgesUnderIt) {
  const TempDir dir;
  const std::string journal = (dir.path() / "journal.log").string();
  const std::string begun = kHead + Begun("2026-12-18 09:30:00.000", 7, "-3");
  const std::string approved =
      Final("2026-12-18 09:30:03.000", 7, "-3", "0", "approved", "TSN: TransID=1");
  WriteTextFile(journal, begun);
  std::optional<velmora::LockedJournal> held(velmora::LockJournal(journal));
  ASSERT_TRUE(*held) << held->error();
  plugin_test::ChildProgram child(BinDir() / "ktnclient.exe",
                                  {"reconciled", journal, "7", "--booked"}, BinDir());
  // While the lock is held it waits, however long it is given.
  EXPECT_EQ(WaitForSingleObject(child.process(), 3000), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD written = 0;
  ASSERT_NE(SetFilePointer(held->file(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  ASSERT_TRUE(WriteFile(held->file(), approved.data(), static_cast<DWORD>(approved.size()),
                        &written, nullptr));
  held.reset();
  const ProgramResult r = child.Finish(60000);
  EXPECT_EQ(r.exitCode, 2u) << r.output;
  EXPECT_NE(r.output.find("op=7 is not in doubt"), std::string::npos) << r.output;
  EXPECT_EQ(ReadTextFile(journal), begun + approved);
}

}  // namespace
