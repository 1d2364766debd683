// The in-doubt report's pieces: which named files make a station, a
// posting's row as text and as CSV (RFC 4180, the header row a site's
// system reads), and totals that keep debits and credits apart, in 64 bits
// that never wrap, an amount outside 32 bits counted as malformed.
#include "tools/ktn_client/in_doubt_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/journal_fixture.h"

namespace {

using ktn::client::CheckedSum;
using ktn::client::PostingInDoubt;
using ktn::client::Station;
using ktn::client::Totals;
using plugin_test::OperationLine;
using velmora::journal::Field;
using velmora::journal::LineKind;

// The whole list is looked at before a name is judged: a.log.1 is folded into a.log even when it
// is named first, and is a station of its own only when no a.log is named.
TEST(InDoubtReport, GroupsFilesIntoStations) {
  // Renders a station as its file name, with " +.1" after it when it has its rotated file, so that
  // one vector comparison checks names, pairing and order.
  const auto grouped = [](const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const Station& s : ktn::client::GroupStations(files)) {
      out.push_back(s.file + (s.withRotated ? " +.1" : ""));
    }
    return out;
  };
  // Names are matched without regard to case, and the first spelling of the base file is kept:
  // a.log, b.log, A.log gives a.log and b.log. Ending in .1 is not enough to be a rotated file:
  // x.1 is a base here because no x is named.
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> stations;
  } cases[] = {
      {"FILE alone: no FILE.1", {"a.log"}, {"a.log"}},
      {"FILE.1 alone: a file of its own", {"a.log.1"}, {"a.log.1"}},
      {"both, in either order", {"a.log.1", "a.log"}, {"a.log +.1"}},
      {"both, in another case", {"C:\\J\\A.LOG", "c:\\j\\a.log.1"}, {"C:\\J\\A.LOG +.1"}},
      {"named twice", {"a.log", "b.log", "A.log"}, {"a.log", "b.log"}},
      {"a journal named x.1 and its own x.1.1", {"x.1", "x.1.1"}, {"x.1 +.1"}},
      {"a fleet, in the order named",
       {"s2.log", "s2.log.1", "s1.log", "s1.log.1", "s3.log.1"},
       {"s2.log +.1", "s1.log +.1", "s3.log.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(grouped(c.files), c.stations);
  }
}

// A folder stands for its FILE.log files, each with its FILE.log.1, and
// for a FILE.log.1 left without its FILE.log; nothing else in it.
TEST(InDoubtReport, AFolderStandsForItsJournals) {
  // The folder goes before each name as given, with no separator added. Each .log brings its
  // .log.1 whether listed or not: s2.log.1 comes out though only s2.log is in the list. So S1.LOG
  // yields S1.LOG.1 beside the listed s1.log.1, and the two are left for GroupStations to fold.
  EXPECT_EQ(ktn::client::FolderJournalFiles(
                "D:\\fleet\\", {"s2.log", "S1.LOG", "s1.log.1", "s3.log.1", "notes.txt", "s4.log.2",
                                "s5.logx", "Velmora.ini", "s6.log.1.bak"}),
            (std::vector<std::string>{"D:\\fleet\\S1.LOG", "D:\\fleet\\S1.LOG.1",
                                      "D:\\fleet\\s1.log.1", "D:\\fleet\\s2.log",
                                      "D:\\fleet\\s2.log.1", "D:\\fleet\\s3.log.1"}));
  // Grouped, S1.LOG and s1.log.1 are one station.
  std::vector<std::string> stations;
  for (const Station& s : ktn::client::GroupStations(
           ktn::client::FolderJournalFiles("f/", {"s2.log", "S1.LOG", "s1.log.1", "s3.log.1"}))) {
    // s2.log gets the mark though no s2.log.1 was listed: withRotated tells that the name was
    // given to GroupStations, not that the folder holds such a file.
    stations.push_back(s.file + (s.withRotated ? " +.1" : ""));
  }
  EXPECT_EQ(stations, (std::vector<std::string>{"f/S1.LOG +.1", "f/s2.log +.1", "f/s3.log.1"}));
}

// Builds a posting from a journal line with a fixed time and operation number 4. The amount has no
// default: left out of fields, it makes a posting that Totals counts as malformed.
PostingInDoubt InDoubt(plugin_test::JournalFields fields) {
  PostingInDoubt posting;
  posting.line = OperationLine("2026-12-18 09:12:03.000", LineKind::kPost, 4, fields);
  posting.time = posting.line.time;
  return posting;
}

TEST(InDoubtReport, RowAsTextAndAsCsv) {
  PostingInDoubt lrc = InDoubt({{Field::kAmount, "500"},
                                {Field::kCode, "-11003"},
                                {Field::kOutcome, "in-doubt"},
                                {Field::kMessage, "Received response - LRC \"Check\", failed."}});
  lrc.alike = {4, 9};
  PostingInDoubt cut = InDoubt({{Field::kAmount, "-20"}, {Field::kOutcome, "begun"}});
  cut.unfinished = true;
  // Differs from the line's own 09:12:03 to show that a row takes its time from the posting, not
  // from its line.
  cut.time = "2026-12-18 09:10:00.000";
  const std::string station = "C:\\Site Data\\st,1.log";
  const ktn::client::Row lrcRow = ktn::client::RowOf(station, lrc);
  const ktn::client::Row cutRow = ktn::client::RowOf(station, cut);

  // Spaces part the fields here, so the message is quoted, its own quotes get a backslash, and a
  // space in the station's path becomes \x20. A field without a value is left out together with
  // its name.
  EXPECT_EQ(ktn::client::TextLine(lrcRow, false),
            "op=4 2026-12-18 09:12:03.000 terminal=00001 card=****7890 amount=500 seq=4 "
            "request-date=20261218 request-time=18:29:58 code=-11003 server=127.0.0.1:21793 "
            "customer=1 ambiguous=4,9 message=\"Received response - LRC \\\"Check\\\", failed.\"");
  EXPECT_EQ(ktn::client::TextLine(cutRow, true),
            "station=C:\\Site\\x20Data\\st,1.log op=4 2026-12-18 09:10:00.000 terminal=00001 "
            "card=****7890 amount=-20 seq=4 request-date=20261218 request-time=18:29:58 "
            "reason=unfinished server=127.0.0.1:21793 customer=1");

  EXPECT_EQ(ktn::client::CsvHeader(),
            "station,op,time,terminal,card,amount,seq,request-date,request-time,code,reason,"
            "server,customer,ambiguous,message\r\n");
  // A row keeps all the header's columns, so the absent reason is an empty field. The message's
  // quotes first get the backslash of the text form and are then doubled; the station's space
  // stays as it is, inside the quotes that its comma calls for.
  EXPECT_EQ(ktn::client::CsvLine(lrcRow),
            "\"C:\\Site Data\\st,1.log\",4,2026-12-18 09:12:03.000,00001,****7890,500,4,20261218,"
            "18:29:58,-11003,,127.0.0.1:21793,1,\"4,9\","
            "\"Received response - LRC \\\"\"Check\\\"\", failed.\"\r\n");
  EXPECT_EQ(ktn::client::CsvLine(cutRow),
            "\"C:\\Site Data\\st,1.log\",4,2026-12-18 09:10:00.000,00001,****7890,-20,4,20261218,"
            "18:29:58,,unfinished,127.0.0.1:21793,1,,\r\n");
}

// A byte that no writer of the journal leaves (a file changed by hand or
// damaged) reaches neither a terminal nor a spreadsheet raw.
TEST(InDoubtReport, RowsAreAlwaysPrintable) {
  PostingInDoubt edited = InDoubt({{Field::kAmount, "1"}});
  // ESC [2J clears a terminal's screen. It is put into the parsed line directly, so that RowOf
  // meets the raw byte and has to turn it into a visible \x1B.
  edited.line.values[static_cast<std::size_t>(Field::kServer)] = "10.0.0.1\x1b[2J";
  const ktn::client::Row row = ktn::client::RowOf("j\x9b.log", edited);
  EXPECT_NE(ktn::client::TextLine(row, true).find("station=j\\x9B.log "), std::string::npos);
  EXPECT_NE(ktn::client::TextLine(row, true).find(" server=10.0.0.1\\x1B[2J "), std::string::npos);
  EXPECT_TRUE(ktn::client::CsvLine(row).starts_with("j\\x9B.log,4,"));
}

TEST(InDoubtReport, TotalsKeepDebitsAndCreditsApart) {
  // The sign picks the sum. A malformed amount enters neither sum but still counts as a posting:
  // in the last case only -10 can be read, which gives 7 postings, 6 of them malformed.
  const struct {
    const char* what;
    std::vector<std::string> amounts;
    const char* line;
  } cases[] = {
      {"none", {}, "in doubt: 0 postings, debits 0 credits 0"},
      {"split, never netted", {"-198", "50"}, "in doubt: 2 postings, debits -198 credits 50"},
      {"32 bits at both ends, summed in 64",
       {"-2147483648", "-2147483648", "2147483647", "2147483647"},
       "in doubt: 4 postings, debits -4294967296 credits 4294967294"},
      {"outside 32 bits or unreadable: malformed, in neither sum",
       {"2147483648", "-2147483649", "-10", "1e3", "", "+5", "99999999999999999999"},
       "in doubt: 7 postings, debits -10 credits 0 (6 malformed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Totals totals;
    for (const std::string& amount : c.amounts) totals.Add(InDoubt({{Field::kAmount, amount}}));
    EXPECT_EQ(totals.Line(), c.line);
    EXPECT_EQ(totals.postings(), static_cast<long long>(c.amounts.size()));
  }
  // A posting whose line has no amount at all is malformed too.
  Totals noAmount;
  noAmount.Add(InDoubt({}));
  EXPECT_EQ(noAmount.Line(), "in doubt: 1 postings, debits 0 credits 0 (1 malformed)");
}

TEST(InDoubtReport, SumsRefuseToOverflow) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  CheckedSum up;
  // Landing exactly on the limit is still a value; only the step past it is refused.
  up.Add(kMost - 1);
  up.Add(1);
  EXPECT_EQ(up.value(), kMost);
  up.Add(1);
  EXPECT_EQ(up.value(), std::nullopt);
  up.Add(-5);  // once refused, for good
  EXPECT_EQ(up.value(), std::nullopt);
  CheckedSum down;
  down.Add(kLeast);
  EXPECT_EQ(down.value(), kLeast);
  down.Add(-1);
  EXPECT_EQ(down.value(), std::nullopt);
}

}  // namespace
