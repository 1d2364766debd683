// The journal line: its writer and its reader, both driven by kFields.
#include "plugin/journal_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "common/printable_text.h"
#include "plugin/failures.h"

namespace velmora::journal {
namespace {

static_assert(std::size(kFields) == kFieldCount);
constexpr bool RowsInFieldOrder() {
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (static_cast<std::size_t>(kFields[i].field) != i) return false;
  }
  return true;
}
static_assert(RowsInFieldOrder(), "kFields holds one row per Field, in Field's order");

// Each kind's word, in LineKind's order.
constexpr std::string_view kKindWords[] = {"balance",   "post",  "test-balance",
                                           "test-post", "start", "reconcile"};
static_assert(std::size(kKindWords) == kLineKindCount);
static_assert(std::size(kOutcomeWords) == static_cast<std::size_t>(Outcome::kInDoubt) + 1);

// A word list in which no word begins another: a torn line's last token
// that equals one of them whole cannot be the cut-off start of another.
template <std::size_t N>
constexpr bool PrefixFree(const std::string_view (&words)[N]) {
  for (const std::string_view a : words) {
    for (const std::string_view b : words) {
      if (a != b && b.starts_with(a)) return false;
    }
  }
  return true;
}
static_assert(PrefixFree(kKindWords) && PrefixFree(kOutcomeWords) && PrefixFree(kResultWords) &&
              PrefixFree(kRotationWords) && PrefixFree(kCarriedWords));

// The quote and the backslash get a backslash: a quoted text ends at the
// first quote without one.
constexpr std::string_view kBackslashed = "\"\\";

bool Carries(const FieldRow& row, LineKind kind) { return (row.carriers & Carry(kind)) != 0; }

const FieldRow* RowOfKey(std::string_view key, LineKind kind) {
  for (const FieldRow& row : kFields) {
    if (row.key == key) return Carries(row, kind) ? &row : nullptr;
  }
  return nullptr;
}

template <std::size_t N>
const std::string_view* FindWord(const std::string_view (&words)[N], std::string_view word) {
  const auto found = std::find(std::begin(words), std::end(words), word);
  return found != std::end(words) ? found : nullptr;
}

bool IsWordOf(const FieldRow& row, std::string_view value) {
  return std::find(row.words.begin(), row.words.end(), value) != row.words.end();
}

// "YYYY-MM-DD hh:mm:ss.mmm", or as much of it as text holds.
bool MatchesTimeStamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
  static_assert(kShape.size() == kTimeStampLength);
  if (text.size() > kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

void AppendWritten(std::string& out, const FieldRow& row, const std::string& value) {
  out += ' ';
  out += row.key;
  out += '=';
  // The value is escaped already: only a byte that no escape left (a
  // value not made by Set or ParseLine) changes.
  if (row.escape == Escape::kQuoted) {
    out += '"';
    common::AppendPrintable(out, value);
    out += '"';
  } else {
    common::AppendPrintable(out, value, {}, " ");
  }
}

// Start lines: their fields' tokens, up to the first that is not one, then
// the text.
void ReadStartFields(std::string_view rest, bool ended, Line& line) {
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view token = rest.substr(0, blank);
    const std::size_t eq = token.find('=');
    const FieldRow* row =
        eq == std::string_view::npos ? nullptr : RowOfKey(token.substr(0, eq), LineKind::kStart);
    if (row == nullptr) break;
    const std::string_view value = token.substr(eq + 1);
    if (blank == std::string_view::npos && !ended && !IsWordOf(*row, value)) break;
    auto& slot = line.values[static_cast<std::size_t>(row->field)];
    if (slot) break;  // a field named again is the text's
    slot = std::string(value);
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  }
  line.text = rest;
}

// The fields of an operation's or a reconciliation's line. ended: the
// last token is whole (the line end, or its CR, follows it).
void ReadFields(std::string_view rest, bool ended, Line& line) {
  const LineKind kind = *line.kind;
  while (!rest.empty()) {
    if (rest.front() == ' ') {
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || rest.substr(0, eq).find(' ') != std::string_view::npos) {
      return;  // not a field: the fields before it stand
    }
    const FieldRow* row = RowOfKey(rest.substr(0, eq), kind);
    rest.remove_prefix(eq + 1);
    std::string_view value;
    const bool quoted = row != nullptr ? row->escape == Escape::kQuoted : rest.starts_with('"');
    if (quoted) {
      if (!rest.starts_with('"')) return;
      // Up to the closing quote; a backslash takes the byte after it along.
      std::size_t end = 1;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
      if (end >= rest.size()) return;  // cut before its closing quote
      value = rest.substr(1, end - 1);
      rest.remove_prefix(end + 1);
      if (!rest.empty() && rest.front() != ' ') return;
    } else {
      const std::size_t blank = rest.find(' ');
      value = rest.substr(0, blank);
      rest.remove_prefix(value.size());
      const bool whole = blank != std::string_view::npos || ended;
      // A cut number or text could be read as another; a listed word whole
      // cannot.
      if (!whole && (row == nullptr || !IsWordOf(*row, value))) return;
    }
    if (row == nullptr) continue;
    auto& slot = line.values[static_cast<std::size_t>(row->field)];
    if (!slot) slot = std::string(value);
  }
}

std::optional<uint64_t> Decimal(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Where " outcome=" begins in line, outside any quoted value; npos when
// it is not there.
std::size_t OutcomeAt(std::string_view line) {
  constexpr std::string_view kOutcomeKey = " outcome=";
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (quoted) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        quoted = false;
      }
    } else if (line[i] == '"') {
      quoted = true;
    } else if (line.substr(i).starts_with(kOutcomeKey)) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

FileStart FileStartOf(std::string_view start) {
  if (start.empty()) return FileStart::kEmpty;
  const std::size_t lineFeed = start.find('\n');
  std::string_view first = start.substr(0, lineFeed);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first == kJournalHeader) return FileStart::kJournal;
  // A first line longer than the bytes given is no line of the previous
  // release's, whose longest took some 1,200 bytes.
  if (lineFeed == std::string_view::npos && start.size() >= kFileStartBytes) {
    return FileStart::kForeign;
  }
  // Read as a whole line, so that its kind word counts only when whole.
  Line line;
  ParseLine(std::string(first) + '\n', line);
  if (!line.kind || *line.kind == LineKind::kReconcile || line.Find(Field::kOp) != nullptr ||
      first.substr(0, OutcomeAt(first)).find(" op=") != std::string_view::npos) {
    return FileStart::kForeign;
  }
  return FileStart::kPreviousRelease;
}

std::string CarriedLine(std::string_view line) {
  constexpr std::string_view kCarried = " carried=1";
  std::string_view body = line;
  if (body.ends_with('\n')) body.remove_suffix(1);
  if (body.ends_with('\r')) body.remove_suffix(1);
  const std::size_t outcome = OutcomeAt(body);
  if (outcome == std::string_view::npos) return {};
  std::string carried(body.substr(0, outcome));
  if (!carried.ends_with(kCarried)) carried += kCarried;
  carried += body.substr(outcome);
  carried += kLineEnd;
  return carried;
}

bool IsPosting(LineKind kind) { return (Carry(kind) & kPostings) != 0; }
bool IsOperation(LineKind kind) { return (Carry(kind) & kOperations) != 0; }

Outcome OutcomeOf(LineKind kind, int32_t status, int32_t resultCode) {
  if (status == 0) return Outcome::kApproved;
  const ktn::Failure* failure = FindFailure(resultCode);
  if (failure == nullptr) return Outcome::kDeclined;  // the server's own code
  const bool mayHaveMoved = failure->reach == ktn::Reach::kMayHaveReached;
  return mayHaveMoved && IsPosting(kind) ? Outcome::kInDoubt : Outcome::kFailed;
}

std::string_view OutcomeWord(Outcome outcome) {
  return kOutcomeWords[static_cast<std::size_t>(outcome)];
}

bool IsFinal(Outcome outcome) { return outcome != Outcome::kBegun; }

const FieldRow& RowOf(Field field) { return kFields[static_cast<std::size_t>(field)]; }

std::string_view KindWord(LineKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

const std::string* Line::Find(Field field) const {
  const auto& value = values[static_cast<std::size_t>(field)];
  return value ? &*value : nullptr;
}

void Line::Set(Field field, std::string_view text) {
  std::string written;
  switch (RowOf(field).escape) {
    case Escape::kPlain:
      common::AppendPrintable(written, text, {}, " ");
      break;
    case Escape::kBare:
      common::AppendPrintable(written, text, kBackslashed, " ");
      break;
    case Escape::kQuoted:
      common::AppendPrintable(written, text, kBackslashed);
      break;
  }
  values[static_cast<std::size_t>(field)] = std::move(written);
}

void Line::Set(Field field, int64_t number) {
  char digits[24] = {};  // the longest 64-bit number, its sign included
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  values[static_cast<std::size_t>(field)] = std::string(digits, end);
}

std::optional<Outcome> Line::OutcomeNamed() const {
  const std::string* word = Find(Field::kOutcome);
  if (word == nullptr) return std::nullopt;
  const std::string_view* found = FindWord(kOutcomeWords, *word);
  if (found == nullptr) return std::nullopt;
  return static_cast<Outcome>(found - std::begin(kOutcomeWords));
}

std::optional<uint64_t> Line::Op() const {
  const std::optional<uint64_t> op = Decimal(Find(Field::kOp));
  return op && *op != 0 ? op : std::nullopt;
}

std::string TimeStamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                      unsigned second, unsigned millisecond) {
  char text[32] = {};  // room for any unsigned values; a real time takes kTimeStampLength
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", year, month, day, hour,
                minute, second, millisecond);
  return text;
}

std::string FormatLine(const Line& line) {
  if (!line.kind) return {};
  const LineKind kind = *line.kind;
  std::string out;
  common::AppendPrintable(out, line.time);
  out += ' ';
  out += KindWord(kind);
  for (const FieldRow& row : kFields) {
    const std::string* value = line.Find(row.field);
    if (value != nullptr && Carries(row, kind)) AppendWritten(out, row, *value);
  }
  if (kind == LineKind::kStart && !line.text.empty()) {
    out += ' ';
    common::AppendPrintable(out, line.text);
  }
  out += kLineEnd;
  return out;
}

Parsed ParseLine(std::string_view text, Line& line) {
  line = {};
  const std::size_t lineFeed = text.find('\n');
  const bool whole = lineFeed != std::string_view::npos;
  const Parsed parsed{whole ? LineState::kWhole : LineState::kTorn,
                      whole ? lineFeed + 1 : text.size()};
  std::string_view body = text.substr(0, whole ? lineFeed : text.size());
  // A torn line that kept its CR has every token whole.
  bool ended = whole;
  if (body.ends_with('\r')) {
    body.remove_suffix(1);
    ended = true;
  }
  const Parsed none{LineState::kNone, parsed.length};
  if (body.size() < kTimeStampLength + 1) {
    // A torn line may be cut inside its time stamp.
    return !whole && !body.empty() && !ended &&
                   MatchesTimeStamp(body.substr(0, kTimeStampLength)) &&
                   (body.size() <= kTimeStampLength || body[kTimeStampLength] == ' ')
               ? parsed
               : none;
  }
  if (!MatchesTimeStamp(body.substr(0, kTimeStampLength)) || body[kTimeStampLength] != ' ') {
    return none;
  }
  std::string_view rest = body.substr(kTimeStampLength + 1);
  const std::size_t blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  const std::string_view* kind = FindWord(kKindWords, word);
  if (kind == nullptr) {
    const bool cutInWord = !whole && !ended && blank == std::string_view::npos &&
                           std::any_of(std::begin(kKindWords), std::end(kKindWords),
                                       [&](std::string_view k) { return k.starts_with(word); });
    return cutInWord ? parsed : none;
  }
  line.time = body.substr(0, kTimeStampLength);
  line.kind = static_cast<LineKind>(kind - std::begin(kKindWords));
  rest.remove_prefix(word.size());
  if (!rest.empty()) rest.remove_prefix(1);  // the blank after the word
  if (*line.kind == LineKind::kStart) {
    ReadStartFields(rest, ended, line);
  } else {
    ReadFields(rest, ended, line);
  }
  return parsed;
}

}  // namespace velmora::journal
