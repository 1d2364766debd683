// The in-doubt report's stations, rows and totals.
#include "tools/ktn_client/in_doubt_report.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "common/printable_text.h"

namespace ktn::client {
namespace {

using velmora::journal::Field;

// Each column's journal field; none for the three that no line carries.
struct ColumnRow {
  Column column;
  // With a field, RowOf copies the value from the posting's line and ColumnName takes the name
  // from the journal codec; without one, RowOf fills the cell itself and name is printed.
  std::optional<Field> field;
  std::string_view name;  // the column's own name, when it is no field
};

constexpr ColumnRow kColumns[] = {
    {Column::kStation, std::nullopt, "station"},
    {Column::kOp, Field::kOp, {}},
    {Column::kTime, std::nullopt, "time"},
    {Column::kTerminal, Field::kTerminal, {}},
    {Column::kCard, Field::kCard, {}},
    {Column::kAmount, Field::kAmount, {}},
    {Column::kSeq, Field::kSeq, {}},
    {Column::kRequestDate, Field::kRequestDate, {}},
    {Column::kRequestTime, Field::kRequestTime, {}},
    {Column::kCode, Field::kCode, {}},
    {Column::kReason, Field::kReason, {}},
    {Column::kServer, Field::kServer, {}},
    {Column::kCustomer, Field::kCustomer, {}},
    {Column::kAmbiguous, std::nullopt, "ambiguous"},
    {Column::kMessage, Field::kMessage, {}},
};
static_assert(std::size(kColumns) == kColumnCount);
// ColumnName indexes kColumns by the enum's value, so two swapped rows would label a cell with
// another column's name. Checked at compile time, together with the row count.
constexpr bool RowsInColumnOrder() {
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (static_cast<std::size_t>(kColumns[i].column) != i) return false;
  }
  return true;
}
static_assert(RowsInColumnOrder(), "kColumns holds one row per Column, in Column's order");

// ASCII letters only and no locale: any other byte compares as it stands.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// The size test comes first: without it the start given to substr would wrap below zero for a
// short text.
bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && SameName(text.substr(text.size() - end.size()), end);
}

// A folder's journals are its FILE.log files and their FILE.log.1.
constexpr std::string_view kJournalSuffix = ".log";
// Needed beside .log because a name such as a.log.1 does not end in .log.
constexpr std::string_view kRotatedJournalSuffix = ".log.1";

std::string_view Cell(const Row& row, Column column) {
  const auto& cell = row[static_cast<std::size_t>(column)];
  return cell ? std::string_view(*cell) : std::string_view();
}

// A cell without a comma, quote, CR or LF goes out bare; otherwise it is quoted and its quotes
// doubled: a"b becomes "a""b".
void AppendCsvCell(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string Sum(const CheckedSum& sum) {
  return sum.value() ? std::to_string(*sum.value()) : std::string("overflow");
}

}  // namespace

std::vector<Station> GroupStations(const std::vector<std::string>& files) {
  const auto named = [&](std::string_view name) {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& file) { return SameName(file, name); });
  };
  std::vector<Station> stations;
  // The first mention fixes a station's place and spelling; later ones are dropped. That loses
  // nothing, since withRotated is worked out from the whole list and not from the files seen so
  // far.
  const auto add = [&](std::string_view file, bool withRotated) {
    const auto same = [&](const Station& s) { return SameName(s.file, file); };
    if (std::none_of(stations.begin(), stations.end(), same)) {
      stations.push_back({std::string(file), withRotated});
    }
  };
  for (const std::string& file : files) {
    const std::string_view view = file;
    // For a name shorter than the suffix the length wraps to a huge count, which substr cuts to
    // the whole name; ends_with then fails and current goes unused.
    const std::string_view current = view.substr(0, view.size() - kRotatedSuffix.size());
    if (view.ends_with(kRotatedSuffix) && !current.empty() && named(current)) {
      // The station is named for FILE even when FILE.1 comes first: a.log.1, a.log gives one
      // station a.log, and the later a.log finds it there.
      add(current, true);
    } else {
      add(view, named(RotatedName(file)));
    }
  }
  return stations;
}

std::vector<std::string> FolderJournalFiles(std::string_view folder,
                                            std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& name) {
    return !EndsWithNoCase(name, kJournalSuffix) && !EndsWithNoCase(name, kRotatedJournalSuffix);
  });
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return LowerAscii(x) < LowerAscii(y);
    });
  });
  std::vector<std::string> files;
  for (const std::string& name : names) {
    files.push_back(std::string(folder) + name);
    // RotatedName builds its string before push_back can move the elements. When the folder also
    // lists a.log.1, that path comes out twice; GroupStations folds the two into the one station.
    if (EndsWithNoCase(name, kJournalSuffix)) files.push_back(RotatedName(files.back()));
  }
  return files;
}

std::string_view ColumnName(Column column) {
  const ColumnRow& row = kColumns[static_cast<std::size_t>(column)];
  // The codec's RowOf, qualified because this namespace has a RowOf of its own.
  return row.field ? velmora::journal::RowOf(*row.field).key : row.name;
}

Row RowOf(std::string_view station, const PostingInDoubt& posting) {
  Row row;
  for (const ColumnRow& column : kColumns) {
    if (!column.field) continue;
    // As written; a byte that no writer of the journal leaves (a file
    // changed by hand or damaged) as \xHH.
    if (const std::string* value = posting.line.Find(*column.field)) {
      row[static_cast<std::size_t>(column.column)] = common::PrintableText(*value);
    }
  }
  row[static_cast<std::size_t>(Column::kStation)] = common::PrintableText(station);
  row[static_cast<std::size_t>(Column::kTime)] = common::PrintableText(posting.time);
  auto& reason = row[static_cast<std::size_t>(Column::kReason)];
  // Only a gap is filled: a begun line without a reason shows unfinished, while a reason that the
  // line carries stays as written.
  if (posting.unfinished && !reason) reason = "unfinished";
  // Ops 7 and 12 give the cell 7,12, which AppendCsvCell quotes for its comma.
  if (!posting.alike.empty()) {
    std::string ops;
    for (const uint64_t op : posting.alike) {
      if (!ops.empty()) ops += ',';
      ops += std::to_string(op);
    }
    row[static_cast<std::size_t>(Column::kAmbiguous)] = std::move(ops);
  }
  return row;
}

std::string TextLine(const Row& row, bool withStation) {
  std::string out;
  for (const ColumnRow& column : kColumns) {
    const auto& cell = row[static_cast<std::size_t>(column.column)];
    if (!cell || (column.column == Column::kStation && !withStation)) continue;
    // Asks whether anything is written yet, not which column this is, since the station and other
    // cells may be left out.
    if (!out.empty()) out += ' ';
    if (column.column == Column::kTime) {
      out += *cell;
      continue;
    }
    out += ColumnName(column.column);
    out += '=';
    if (column.column == Column::kMessage) {
      out += '"' + *cell + '"';
    } else if (column.column == Column::kStation) {
      // A path may hold a blank, and blanks part the cells of this line.
      common::AppendPrintable(out, *cell, {}, " ");
    } else {
      out += *cell;
    }
  }
  return out;
}

std::string CsvHeader() {
  std::string out;
  for (const ColumnRow& column : kColumns) {
    if (!out.empty()) out += ',';
    out += ColumnName(column.column);
  }
  return out + "\r\n";
}

std::string CsvLine(const Row& row) {
  std::string out;
  for (const ColumnRow& column : kColumns) {
    // Goes by the column, not by out being empty as CsvHeader does: an empty first cell would
    // otherwise lose its comma and shift the row.
    if (column.column != Column::kStation) out += ',';
    AppendCsvCell(out, Cell(row, column.column));
  }
  return out + "\r\n";
}

std::optional<int32_t> AmountOf(const velmora::journal::Line& line) {
  const std::string* text = line.Find(Field::kAmount);
  if (text == nullptr) return std::nullopt;
  int32_t amount = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), amount);
  // from_chars stops at the first character it cannot use, so 12x gives 12 with end short of the
  // text and is refused; 2147483648 is refused by the error. A leading plus or blank fails too.
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return amount;
}

void CheckedSum::Add(int64_t amount) {
  int64_t sum = 0;
  // The test of value_ comes first, so a sum that has overflowed stays without a value whatever is
  // added later.
  if (value_ && !__builtin_add_overflow(*value_, amount, &sum)) {
    value_ = sum;
  } else {
    value_.reset();
  }
}

void Totals::Add(const PostingInDoubt& posting) {
  // Counted before the amount is read, so malformed postings are part of N: amounts -500, 200 and
  // x give 3 postings, debits -500 credits 200 (1 malformed).
  ++postings_;
  const std::optional<int32_t> amount = AmountOf(posting.line);
  // A line with no amount at all counts here as well.
  if (!amount) {
    ++malformed_;
  } else if (*amount < 0) {
    debits_.Add(*amount);
  } else {
    // A zero amount lands here and changes neither sum.
    credits_.Add(*amount);
  }
}

std::string Totals::Line() const {
  std::string line = "in doubt: " + std::to_string(postings_) + " postings, debits " +
                     Sum(debits_) + " credits " + Sum(credits_);
  if (malformed_ > 0) line += " (" + std::to_string(malformed_) + " malformed)";
  return line;
}

}  // namespace ktn::client
