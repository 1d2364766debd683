// One line of the station's journal, as the plug-in writes it and the
// plug-in's recovery scan and ktnclient read it:
//
//   YYYY-MM-DD hh:mm:ss.mmm KIND key=value key=value ... key="text"
//
// ending in CR LF. Every byte is printable ASCII; a blank only ever parts
// fields. Start lines carry their fields, then free text. The fields, their
// order, the lines that carry them and how their values are escaped are
// the rows of kFields; a new field is one row there.
//
// Pure: no I/O and no Windows headers, so that the host build tests and
// fuzzes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::journal {

// The first line of every journal file.
inline constexpr std::string_view kJournalHeader = "# Velmora journal 1";
inline constexpr std::string_view kLineEnd = "\r\n";

// "2026-12-18 18:30:01.123": local time, to the millisecond.
inline constexpr std::size_t kTimeStampLength = 23;

// What a line is for, by the word after its time stamp: the card
// operations (the two exports and the configuration dialog's two tests),
// a start-up line, an operator's reconciliation of a posting.
enum class LineKind { kBalance, kPost, kTestBalance, kTestPost, kStart, kReconcile };
inline constexpr std::size_t kLineKindCount = 6;

// A posting (post, test-post): it may move money.
bool IsPosting(LineKind kind);
// A card operation's line (balance, post and their tests).
bool IsOperation(LineKind kind);

// The outcome of a card operation. A posting's line written ahead says
// begun; its final line, and a balance query's one line, one of the others.
enum class Outcome { kBegun, kApproved, kDeclined, kFailed, kInDoubt };

// approved, declined, failed or in-doubt: whether the account may have
// changed, by the failure tables' class of resultCode (plugin/failures.h).
// A balance query is never in doubt.
Outcome OutcomeOf(LineKind kind, int32_t status, int32_t resultCode);

std::string_view OutcomeWord(Outcome outcome);
// Whether the outcome ends the operation (every one but begun).
bool IsFinal(Outcome outcome);

// Every field, in the order in which a line carries them.
enum class Field {
  kRotation,
  kOp,
  kTerminal,
  kCustomer,
  kCard,
  kAmount,
  kSeq,
  kRequestDate,
  kRequestTime,
  kServer,
  kProcess,
  kMs,
  kStatus,
  kCode,
  kCarried,
  kOutcome,
  kReason,
  kKeySha256,
  kResult,
  kMessage,
  kNote,
};
inline constexpr std::size_t kFieldCount = 21;

// How a field's value is written.
enum class Escape {
  // The plug-in's own text (digits, a word, hex): as it is.
  kPlain,
  // A text from outside, unquoted: quote and backslash get a backslash, the
  // blank and every byte that is not printable ASCII become \xHH.
  kBare,
  // A text from outside, in quotes: as kBare but the blank stays.
  kQuoted,
};

// Which lines carry a field: a set of LineKinds.
using Carriers = unsigned;
constexpr Carriers Carry(LineKind kind) { return 1u << static_cast<unsigned>(kind); }
inline constexpr Carriers kPostings = Carry(LineKind::kPost) | Carry(LineKind::kTestPost);
inline constexpr Carriers kOperations =
    kPostings | Carry(LineKind::kBalance) | Carry(LineKind::kTestBalance);

struct FieldRow {
  Field field;
  std::string_view key;
  Carriers carriers;
  Escape escape;
  // The only values the field takes, or empty for any. A torn line's
  // last field stands only when it is one of them, whole.
  std::span<const std::string_view> words;
};

inline constexpr std::string_view kOutcomeWords[] = {"begun", "approved", "declined", "failed",
                                                     "in-doubt"};
inline constexpr std::string_view kResultWords[] = {"booked", "not-booked"};
inline constexpr std::string_view kRotationWords[] = {"blocked"};
inline constexpr std::string_view kCarriedWords[] = {"1"};

// The fields, in Field's order (the order of a line). Start lines' fields
// come before their text.
inline constexpr FieldRow kFields[] = {
    {Field::kRotation, "rotation", Carry(LineKind::kStart), Escape::kPlain, kRotationWords},
    {Field::kOp, "op", kOperations | Carry(LineKind::kReconcile), Escape::kPlain, {}},
    {Field::kTerminal, "terminal", kOperations, Escape::kPlain, {}},
    {Field::kCustomer, "customer", kOperations, Escape::kPlain, {}},
    {Field::kCard, "card", kOperations, Escape::kBare, {}},
    {Field::kAmount, "amount", kPostings, Escape::kPlain, {}},
    // seq and the request's date and time: when a request was filled.
    {Field::kSeq, "seq", kOperations, Escape::kPlain, {}},
    {Field::kRequestDate, "request-date", kOperations, Escape::kBare, {}},
    {Field::kRequestTime, "request-time", kOperations, Escape::kBare, {}},
    {Field::kServer, "server", kOperations, Escape::kBare, {}},
    // A posting's begun line: the process that runs it, "PID:START" with
    // START its creation time (100 ns units since 1601, in decimal), so
    // that a later load can tell whether it still runs.
    {Field::kProcess, "process", kOperations, Escape::kPlain, {}},
    // ms, status and code: on the final line.
    {Field::kMs, "ms", kOperations, Escape::kPlain, {}},
    {Field::kStatus, "status", kOperations, Escape::kPlain, {}},
    {Field::kCode, "code", kOperations, Escape::kPlain, {}},
    // A final line carried into a new file by a rotation.
    {Field::kCarried, "carried", kOperations, Escape::kPlain, kCarriedWords},
    {Field::kOutcome, "outcome", kOperations, Escape::kPlain, kOutcomeWords},
    {Field::kReason, "reason", kOperations, Escape::kPlain, {}},
    {Field::kKeySha256, "key-sha256", kOperations, Escape::kPlain, {}},
    {Field::kResult, "result", Carry(LineKind::kReconcile), Escape::kPlain, kResultWords},
    {Field::kMessage, "message", kOperations, Escape::kQuoted, {}},
    {Field::kNote, "note", Carry(LineKind::kReconcile), Escape::kQuoted, {}},
};

const FieldRow& RowOf(Field field);
std::string_view KindWord(LineKind kind);

// One line. Values are kept as the line writes them (escaped; a quoted one
// without its quotes): what a reader shows, and what a line written again
// from it carries byte for byte.
struct Line {
  std::string time;              // kTimeStampLength characters
  std::optional<LineKind> kind;  // none: a torn line cut before it
  std::array<std::optional<std::string>, kFieldCount> values{};
  std::string text;  // a start line's text after its fields

  // The value as written, or null.
  const std::string* Find(Field field) const;
  // The value as it goes into the line: text escaped by the field's row.
  void Set(Field field, std::string_view text);
  void Set(Field field, int64_t number);
  void Clear(Field field) { values[static_cast<std::size_t>(field)].reset(); }

  // A card operation's outcome, when the line names one.
  std::optional<Outcome> OutcomeNamed() const;
  // The op, when the line has a readable one.
  std::optional<uint64_t> Op() const;
};

// "2026-12-18 18:30:01.123".
std::string TimeStamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                      unsigned second, unsigned millisecond);

// The line with its line end (nothing for a line without a kind). Only the fields that its kind
// carries are written; a value's bytes that are not printable ASCII become \xHH, so no line can
// break another.
std::string FormatLine(const Line& line);

// What a file is to the journal, by how it begins.
enum class FileStart {
  kEmpty,    // no byte yet: the journal's, once its header is written
  kJournal,  // kJournalHeader alone on the first line
  // The previous release's journal (1.1.0, which wrote no header and
  // rotated at any line): its first line a time stamp, then start, balance,
  // post, test-balance or test-post, and no op=.
  kPreviousRelease,
  kForeign,  // anything else: another program's file
};

// The bytes FileStartOf needs: the first line, or this much of it.
inline constexpr std::size_t kFileStartBytes = 4096;

// start: the file's first bytes (all of them when it is shorter than
// kFileStartBytes).
FileStart FileStartOf(std::string_view start);

// A posting's line as a rotation carries it into the new file: byte for
// byte, with " carried=1" inserted before " outcome=" (a line carried
// before keeps its one), ended by its line end. Empty for a line that
// names no outcome.
std::string CarriedLine(std::string_view line);

enum class LineState {
  kNone,   // not a journal line: the header, a blank line, other text
  kWhole,  // ended by its line end
  // Without its line end: the file's last line, cut off while it was
  // written (a power cut). It holds only what is certain: the fields
  // before the cut, and a last one only when it is whole (a word of its
  // field's list, or ended by a blank).
  kTorn,
};

struct Parsed {
  LineState state;
  std::size_t length;  // the bytes of text that the line took, its end included
};

// Reads the first line of text (up to and including its first LF) into
// line. A line cut before its kind word is whole is torn, with no kind.
// Fields that its kind does not carry, and keys
// that no row has, are passed over; reading stops at a token without "=".
Parsed ParseLine(std::string_view text, Line& line);

}  // namespace velmora::journal
