// The journal line: FormatLine writes what 1.2.0 wrote, byte for byte, and
// ParseLine reads back every line it writes whole, cut at any byte (a torn
// line holds only fields that it holds whole, never a cut value), and
// followed by more data.
#include "plugin/journal_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora::journal::Field;
using velmora::journal::FormatLine;
using velmora::journal::Line;
using velmora::journal::LineKind;
using velmora::journal::LineState;
using velmora::journal::Outcome;
using velmora::journal::ParseLine;

constexpr char kTime[] = "2026-12-18 09:00:03.000";

// A line of kind with fields set from their texts as the writer has them
// (Line::Set escapes them).
Line Make(LineKind kind, std::vector<std::pair<Field, std::string>> fields, std::string text = {}) {
  Line line;
  line.time = kTime;
  line.kind = kind;
  for (const auto& [field, value] : fields) line.Set(field, value);
  line.text = std::move(text);
  return line;
}

// The fields that both lines of a posting carry, as the plug-in sets them.
std::vector<std::pair<Field, std::string>> Posting(std::vector<std::pair<Field, std::string>> end,
                                                   std::string card = "****7890") {
  std::vector<std::pair<Field, std::string>> fields = {
      {Field::kOp, "9"},
      {Field::kTerminal, "00001"},
      {Field::kCustomer, "1"},
      {Field::kCard, std::move(card)},
      {Field::kAmount, "-25"},
      {Field::kSeq, "3"},
      {Field::kRequestDate, "20261218"},
      {Field::kRequestTime, "09:00:00"},
      {Field::kServer, "127.0.0.1:21793"},
  };
  fields.insert(fields.end(), end.begin(), end.end());
  return fields;
}

constexpr char kPostingFields[] =
    "post op=9 terminal=00001 customer=1 card=****7890 amount=-25 seq=3 request-date=20261218 "
    "request-time=09:00:00 server=127.0.0.1:21793";

struct LineCase {
  const char* what;
  Line line;
  // The bytes as 1.2.0 wrote them after the time stamp and its blank; ""
  // for a line that 1.2.0 did not write (issue rows added since).
  std::string written;
};

const std::vector<LineCase>& Cases() {
  const std::string key(64, 'a');
  static const std::vector<LineCase> cases = {
      {"begun", Make(LineKind::kPost, Posting({{Field::kOutcome, "begun"}})),
       std::string(kPostingFields) + " outcome=begun"},
      {"in doubt, the message's quotes escaped",
       Make(LineKind::kPost,
            Posting({{Field::kMs, "3035"},
                     {Field::kStatus, "99"},
                     {Field::kCode, "-11003"},
                     {Field::kOutcome, "in-doubt"},
                     {Field::kMessage, "Received response - LRC \"Check\" failed."}})),
       std::string(kPostingFields) +
           " ms=3035 status=99 code=-11003 outcome=in-doubt message=\"Received response - LRC "
           "\\\"Check\\\" failed.\""},
      {"unfinished",
       Make(LineKind::kPost,
            Posting({{Field::kOutcome, "in-doubt"}, {Field::kReason, "unfinished"}})),
       std::string(kPostingFields) + " outcome=in-doubt reason=unfinished"},
      {"a balance query without a request",
       Make(LineKind::kBalance, {{Field::kOp, "41"},
                                 {Field::kTerminal, "00001"},
                                 {Field::kCustomer, "1"},
                                 {Field::kCard, "****"},
                                 {Field::kServer, "127.0.0.1:21793"},
                                 {Field::kMs, "1"},
                                 {Field::kStatus, "0"},
                                 {Field::kCode, "0"},
                                 {Field::kOutcome, "approved"},
                                 {Field::kMessage, ""}}),
       "balance op=41 terminal=00001 customer=1 card=**** server=127.0.0.1:21793 ms=1 status=0 "
       "code=0 outcome=approved message=\"\""},
      {"a key failure with its reason and key",
       Make(LineKind::kTestPost, Posting({{Field::kMs, "12"},
                                          {Field::kStatus, "99"},
                                          {Field::kCode, "-11012"},
                                          {Field::kOutcome, "failed"},
                                          {Field::kReason, "pin-mismatch"},
                                          {Field::kKeySha256, key},
                                          {Field::kMessage, "RSA Key Encrypting failed."}})),
       "test-" + std::string(kPostingFields) +
           " ms=12 status=99 code=-11012 outcome=failed reason=pin-mismatch key-sha256=" + key +
           " message=\"RSA Key Encrypting failed.\""},
      {"outside text escaped: card, request, server and message",
       Make(LineKind::kTestBalance, {{Field::kOp, "2"},
                                     {Field::kTerminal, "00042"},
                                     {Field::kCustomer, "4471"},
                                     {Field::kCard, "****2 9\"\\"},
                                     {Field::kSeq, "99"},
                                     {Field::kRequestDate, "2026 12"},
                                     {Field::kRequestTime, "\x01"},
                                     {Field::kServer, "host name:1"},
                                     {Field::kMs, "0"},
                                     {Field::kStatus, "99"},
                                     {Field::kCode, "53"},
                                     {Field::kOutcome, "declined"},
                                     {Field::kMessage, "say \"hi\"\x01\\ ok \xC2\x85\x1B[2J\x7F"}}),
       "test-balance op=2 terminal=00042 customer=4471 card=****2\\x209\\\"\\\\ seq=99 "
       "request-date=2026\\x2012 request-time=\\x01 server=host\\x20name:1 ms=0 status=99 code=53 "
       "outcome=declined message=\"say \\\"hi\\\"\\x01\\\\ ok \\xC2\\x85\\x1B[2J\\x7F\""},
      {"start", Make(LineKind::kStart, {}, "version=1.2.0.0 ktnlink=loaded"),
       "start version=1.2.0.0 ktnlink=loaded"},
      {"start with free text",
       Make(LineKind::kStart, {}, "options not-applied: this ktnlink.dll has no KTNSetOptions"),
       "start options not-applied: this ktnlink.dll has no KTNSetOptions"},
      // Rows for what the journal will write next.
      {"carried",
       Make(LineKind::kPost, Posting({{Field::kCode, "-11003"},
                                      {Field::kCarried, "1"},
                                      {Field::kOutcome, "in-doubt"},
                                      {Field::kMessage, "x"}})),
       ""},
      {"reconcile",
       Make(LineKind::kReconcile,
            {{Field::kOp, "12"}, {Field::kResult, "not-booked"}, {Field::kNote, "called \"Ann\""}}),
       ""},
      {"start, rotation blocked",
       Make(LineKind::kStart, {{Field::kRotation, "blocked"}}, "version=1.3.0.0 ktnlink=loaded"),
       ""},
      {"begun, naming its process",
       Make(LineKind::kPost,
            Posting({{Field::kProcess, "1234:134435505910274110"}, {Field::kOutcome, "begun"}})),
       ""},
  };
  return cases;
}

// The fields of a torn reading are some of the whole line's, each with the
// whole line's value.
void ExpectPartOf(const Line& part, const Line& whole) {
  for (std::size_t i = 0; i < part.values.size(); ++i) {
    if (part.values[i]) {
      EXPECT_EQ(part.values[i], whole.values[i]) << "field " << i;
    }
  }
}

TEST(JournalLine, WritesWhatTheJournalHasAlwaysWritten) {
  for (const LineCase& c : Cases()) {
    if (c.written.empty()) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatLine(c.line), std::string(kTime) + ' ' + c.written + "\r\n");
  }
  // The new rows go where their issue puts them.
  const std::string carried = FormatLine(Cases()[8].line);
  EXPECT_NE(carried.find(" code=-11003 carried=1 outcome=in-doubt message=\"x\""),
            std::string::npos)
      << carried;
  EXPECT_EQ(
      FormatLine(Cases()[9].line),
      std::string(kTime) + " reconcile op=12 result=not-booked note=\"called \\\"Ann\\\"\"\r\n");
  EXPECT_EQ(FormatLine(Cases()[10].line),
            std::string(kTime) + " start rotation=blocked version=1.3.0.0 ktnlink=loaded\r\n");
  EXPECT_EQ(FormatLine(Cases()[11].line), std::string(kTime) + ' ' + kPostingFields +
                                              " process=1234:134435505910274110 outcome=begun\r\n");
}

// How a file begins decides what the journal does with it: its own, the
// previous release's (adopted), empty (taken), anything else (never
// written).
TEST(JournalLine, AFileIsTheJournalsByItsFirstLine) {
  using velmora::journal::FileStart;
  using velmora::journal::FileStartOf;
  const std::string old =
      "2027-01-04 15:21:00.390 balance card=****7890 seq=1 server=127.0.0.1:34423 ms=26 status=0 "
      "code=0 outcome=approved message=\"\"\r\n";
  const struct {
    std::string start;
    FileStart kind;
  } cases[] = {
      {"", FileStart::kEmpty},
      {"# Velmora journal 1\r\n", FileStart::kJournal},
      {"# Velmora journal 1\n2026", FileStart::kJournal},
      {"# Velmora journal 1", FileStart::kJournal},
      {"# Velmora journal 1x\r\n", FileStart::kForeign},
      {"\r\n# Velmora journal 1\r\n", FileStart::kForeign},
      // The previous release's lines: a start line or an operation's, no op.
      {"2027-01-04 15:21:00.362 start version=1.1.0.0 ktnlink=loaded\r\n",
       FileStart::kPreviousRelease},
      {old, FileStart::kPreviousRelease},
      {"2027-01-04 15:21:00.413 post card=****7890 amount=25 seq=2 server=x:1 ms=22 status=0 "
       "code=0 outcome=approved message=\"TSN: op=1\"\r\n",
       FileStart::kPreviousRelease},
      {"2027-01-04 15:21:00.413 test-post card=****7890 amount=25\r\n",
       FileStart::kPreviousRelease},
      {"2027-01-04 15:21:00.413 test-balance\r\n", FileStart::kPreviousRelease},
      // This release's lines without the header, and what is none.
      {"2027-01-04 15:21:00.413 post op=1 card=****7890 outcome=begun\r\n", FileStart::kForeign},
      {"2027-01-04 15:21:00.413 reconcile op=1 result=booked\r\n", FileStart::kForeign},
      {"2027-01-04 15:21:00.413 posting card=****7890\r\n", FileStart::kForeign},
      {"2027-01-04 15:21:00.41 post card=****7890\r\n", FileStart::kForeign},
      {"ACCT" + old, FileStart::kForeign},
      {"2027-01-04 15:21:00.413 post card=" + std::string(5000, '9'), FileStart::kForeign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.substr(0, 60));
    EXPECT_EQ(FileStartOf(std::string_view(c.start).substr(0, velmora::journal::kFileStartBytes)),
              c.kind);
  }
  // The journals that 1.1.0 wrote: one, and a rotated pair, each file
  // beginning with whatever line came first (a start line, an operation's).
  for (const char* name :
       {"journal_1_1_0.log", "journal_1_1_0_rotated.log", "journal_1_1_0_rotated.log.1"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(KTN_TEST_DATA "/") + name, std::ios::binary);
    const std::string journal{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(FileStartOf(std::string_view(journal).substr(0, velmora::journal::kFileStartBytes)),
              FileStart::kPreviousRelease);
  }
}

// A carried line is its line byte for byte with " carried=1" before
// " outcome=" (once, however often carried), and its line end.
TEST(JournalLine, ACarriedLineIsTheLineWithCarried) {
  using velmora::journal::CarriedLine;
  const std::string line = FormatLine(Cases()[1].line);
  const std::string carried = CarriedLine(line);
  const std::size_t at = line.find(" outcome=");
  EXPECT_EQ(carried, line.substr(0, at) + " carried=1" + line.substr(at));
  EXPECT_EQ(CarriedLine(carried), carried);
  EXPECT_EQ(CarriedLine(line.substr(0, line.size() - 2)), carried);  // torn after its message
  // The previous release's line, its message quoting " outcome=" too.
  const std::string old =
      "2027-01-04 15:21:00.592 post card=****7890 amount=-10 seq=1 server=127.0.0.1:34423 ms=26 "
      "status=99 code=-11003 outcome=in-doubt message=\"a \\\" outcome=x\"\r\n";
  EXPECT_EQ(CarriedLine(old),
            "2027-01-04 15:21:00.592 post card=****7890 amount=-10 seq=1 server=127.0.0.1:34423 "
            "ms=26 status=99 code=-11003 carried=1 outcome=in-doubt message=\"a \\\" "
            "outcome=x\"\r\n");
  Line read;
  ParseLine(CarriedLine(old), read);
  EXPECT_EQ(*read.Find(Field::kCarried), "1");
  EXPECT_EQ(read.OutcomeNamed(), Outcome::kInDoubt);
  EXPECT_EQ(CarriedLine("2027-01-04 15:21:00.592 post card=x message=\"outcome=\"\r\n"), "");
}

TEST(JournalLine, ReadsEveryLineWholeCutAtEveryByteAndWithMoreAfterIt) {
  for (const LineCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::string text = FormatLine(c.line);
    Line read;
    for (const std::string& tail :
         {std::string(), std::string("2026-12-18 09:00:04.000 post op=10"),
          std::string("\r\nnot a line")}) {
      const auto parsed = ParseLine(text + tail, read);
      EXPECT_EQ(parsed.state, LineState::kWhole);
      EXPECT_EQ(parsed.length, text.size());
      EXPECT_EQ(read.time, c.line.time);
      EXPECT_EQ(read.kind, c.line.kind);
      EXPECT_EQ(read.values, c.line.values);
      EXPECT_EQ(read.text, c.line.text);
      EXPECT_EQ(FormatLine(read), text);
    }
    // A line with LF alone is whole too.
    EXPECT_EQ(ParseLine(text.substr(0, text.size() - 2) + "\n", read).state, LineState::kWhole);
    EXPECT_EQ(read.values, c.line.values);

    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      SCOPED_TRACE(cut);
      const auto parsed = ParseLine(std::string_view(text).substr(0, cut), read);
      ASSERT_EQ(parsed.state, LineState::kTorn);
      EXPECT_EQ(parsed.length, cut);
      if (read.kind) {
        EXPECT_EQ(read.kind, c.line.kind);
      }
      ExpectPartOf(read, c.line);
      // Cut after the CR: every field is there.
      if (cut == text.size() - 1) {
        EXPECT_EQ(read.values, c.line.values);
      }
    }
  }
}

// A journal as 1.2.0 wrote it (a station run through every outcome, a
// posting killed and ended as unfinished at the next load): each line reads
// whole and is written again byte for byte.
TEST(JournalLine, ReadsAndWritesAJournalOfTheLastReleaseByteForByte) {
  std::ifstream file(KTN_TEST_DATA "/journal_1_2_0.log", std::ios::binary);
  const std::string journal{std::istreambuf_iterator<char>(file), {}};
  ASSERT_TRUE(journal.starts_with(std::string(velmora::journal::kJournalHeader) + "\r\n"));
  std::string_view rest =
      std::string_view(journal).substr(velmora::journal::kJournalHeader.size() + 2);
  std::size_t lines = 0;
  while (!rest.empty()) {
    Line read;
    const auto parsed = ParseLine(rest, read);
    const std::string_view original = rest.substr(0, parsed.length);
    SCOPED_TRACE(original);
    EXPECT_EQ(parsed.state, LineState::kWhole);
    EXPECT_EQ(FormatLine(read), original);
    rest.remove_prefix(parsed.length);
    ++lines;
  }
  EXPECT_EQ(lines, 32u);
}

// What decides recovery: a torn final line ends its posting only when it
// names its outcome whole.
TEST(JournalLine, ATornLineNamesItsOutcomeOnlyWhenWhole) {
  const std::string start = std::string(kTime) + ' ' + kPostingFields + " ms=12 status=0 code=0";
  const struct {
    const char* tail;
    std::optional<Outcome> outcome;
  } cases[] = {
      {"", std::nullopt},
      {" outc", std::nullopt},
      {" outcome=", std::nullopt},
      {" outcome=appro", std::nullopt},
      {" outcome=in", std::nullopt},
      {" outcome=declined", Outcome::kDeclined},
      {" outcome=approved message=\"TSN: Tra", Outcome::kApproved},
      {" outcome=in-doubt message=\"TCP/IP\\", Outcome::kInDoubt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Line read;
    EXPECT_EQ(ParseLine(start + c.tail, read).state, LineState::kTorn);
    EXPECT_EQ(read.OutcomeNamed(), c.outcome);
    EXPECT_EQ(read.Op(), 9u);
    EXPECT_EQ(read.Find(Field::kMessage), nullptr);
    ASSERT_NE(read.Find(Field::kStatus), nullptr);
    EXPECT_EQ(*read.Find(Field::kStatus), "0");
    // code=0 stands once a blank follows it.
    EXPECT_EQ(read.Find(Field::kCode) != nullptr, *c.tail != '\0');
  }
  // A cut number is no number: amount=-2 of amount=-25 is not read.
  Line read;
  ParseLine(std::string(kTime) + " post op=9 amount=-2", read);
  EXPECT_EQ(read.Find(Field::kAmount), nullptr);
  EXPECT_EQ(read.Op(), 9u);
}

TEST(JournalLine, OtherTextIsNoLine) {
  for (const char* text :
       {"# Velmora journal 1\r\n", "\r\n", "", "x", "2026-12-18 09:00:03.000\r\n",
        "2026-12-18 09:00:03.000 posting op=1\r\n", "2026-12-1x 09:00:03.000 post op=1\r\n",
        "2026-12-18T09:00:03.000 post", "2026-12-18 09:00:03.000 poX"}) {
    SCOPED_TRACE(text);
    Line read;
    EXPECT_EQ(ParseLine(text, read).state, LineState::kNone);
    EXPECT_FALSE(read.kind);
  }
  // Keys of no row, and fields that the kind does not carry, are passed
  // over; reading stops at a token that is no field.
  Line read;
  ParseLine(
      std::string(kTime) + " balance op=3 future=\"a b\" amount=5 note=\"n\" ms=1 junk code=2\r\n",
      read);
  EXPECT_EQ(read.Op(), 3u);
  EXPECT_EQ(read.Find(Field::kAmount), nullptr);
  EXPECT_EQ(read.Find(Field::kNote), nullptr);
  EXPECT_EQ(*read.Find(Field::kMs), "1");
  EXPECT_EQ(read.Find(Field::kCode), nullptr);
}

// The outcome by the failure tables' class of the code.
TEST(JournalLine, OutcomeByTheFailuresClass) {
  const struct {
    LineKind kind;
    int32_t status;
    int32_t code;
    Outcome outcome;
  } cases[] = {
      {LineKind::kPost, 0, 0, Outcome::kApproved},
      {LineKind::kPost, 99, 51, Outcome::kDeclined},       // the server's code
      {LineKind::kPost, 99, -11000, Outcome::kFailed},     // nothing sent
      {LineKind::kPost, 99, -11003, Outcome::kInDoubt},    // the reply lost
      {LineKind::kTestPost, 99, 9292, Outcome::kInDoubt},  // a fault in the library
      {LineKind::kBalance, 99, -11003, Outcome::kFailed},  // moves no money
      {LineKind::kTestBalance, 99, 9191, Outcome::kFailed},
      {LineKind::kPost, 99, 9102, Outcome::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(velmora::journal::OutcomeOf(c.kind, c.status, c.code), c.outcome);
  }
}

}  // namespace
