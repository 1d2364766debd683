// The in-doubt report's pieces: which files make a station, the row of a
// posting in doubt as a text line or as CSV (RFC 4180), and the totals.
//
// Pure: no I/O and no Windows headers, so that the host build tests it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/journal_line.h"
#include "tools/ktn_client/journal_tally.h"

namespace ktn::client {

// The older part of a journal: FILE.1 beside FILE.
inline constexpr std::string_view kRotatedSuffix = ".1";
inline std::string RotatedName(std::string_view file) {
  return std::string(file) + std::string(kRotatedSuffix);
}

// One station's journal: FILE (the path as named), and whether FILE.1 is
// read with it, before it (a FILE.1 that does not exist then counts as
// empty).
struct Station {
  std::string file;
  bool withRotated = false;
};

// Groups journal files into stations, in the order first named: a file
// FILE.1 named with FILE (compared without regard to ASCII case) goes with
// it; any other file is a station of its own, read alone (FILE does not
// bring FILE.1 along); a file named twice counts once.
std::vector<Station> GroupStations(const std::vector<std::string>& files);

// The journal files of a folder from its files' names: each FILE.log with
// its FILE.log.1 (there or not), and each FILE.log.1 without its FILE.log,
// ordered by name without regard to ASCII case; each path is folder's
// (ending in a separator) and the name.
std::vector<std::string> FolderJournalFiles(std::string_view folder,
                                            std::vector<std::string> names);

// The report's columns, in their order (the CSV's header row).
enum class Column {
  kStation,  // the journal file (FILE)
  kOp,
  kTime,  // the posting's: its begun line's when it was cut off in the call
  kTerminal,
  kCard,
  kAmount,
  kSeq,
  kRequestDate,
  kRequestTime,
  kCode,
  kReason,
  kServer,
  kCustomer,
  kAmbiguous,  // "op,op": the postings that the card system cannot tell apart
  kMessage,
};
inline constexpr std::size_t kColumnCount = 15;

// Its name: the journal line's key for a column that is a field.
std::string_view ColumnName(Column column);

// A row's cells by Column, the journal's values as it writes them (any
// byte that is not printable ASCII as \xHH); none where the posting has no
// value.
using Row = std::array<std::optional<std::string>, kColumnCount>;

Row RowOf(std::string_view station, const PostingInDoubt& posting);

// The row as the text report prints it, without a line end: its cells in
// column order, the time bare, the message in quotes, each other cell as
// name=value; the station only withStation (a blank in it as \x20).
std::string TextLine(const Row& row, bool withStation);

// The CSV header row and a row as CSV, each ending in CR LF; every column,
// an empty cell where the row has none, a cell with a comma or a quote in
// quotes (its quotes doubled).
std::string CsvHeader();
std::string CsvLine(const Row& row);

// A journal line's amount: a whole number in -2147483648..2147483647 as
// written, or none (the line is malformed).
std::optional<int32_t> AmountOf(const velmora::journal::Line& line);

// A 64-bit sum that refuses to overflow: once an addition would, it holds
// no value.
class CheckedSum {
 public:
  void Add(int64_t amount);
  std::optional<int64_t> value() const { return value_; }

 private:
  std::optional<int64_t> value_ = 0;
};

// The totals of the postings listed.
class Totals {
 public:
  void Add(const PostingInDoubt& posting);
  long long postings() const { return postings_; }
  // "in doubt: N postings, debits D credits C": D the sum of the negative
  // amounts, C of the positive ones ("overflow" for a sum past 64 bits),
  // then " (M malformed)" when M postings' amounts are unreadable or
  // outside 32 bits (they are in neither sum).
  std::string Line() const;

 private:
  long long postings_ = 0;
  long long malformed_ = 0;
  CheckedSum debits_;
  CheckedSum credits_;
};

}  // namespace ktn::client
