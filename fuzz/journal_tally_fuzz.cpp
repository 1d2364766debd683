// Arbitrary bytes as a journal through the in-doubt tally, whole and in
// pieces (their size from the first byte): both give the same postings;
// every one listed is a posting's line, of the ops it is alike with; and
// its report rows are printable ASCII, one line each.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ktn_client/in_doubt_report.h"
#include "tools/ktn_client/journal_tally.h"

namespace {

using ktn::client::JournalTally;
using ktn::client::PostingInDoubt;

std::string Describe(const std::vector<PostingInDoubt>& postings) {
  std::string out;
  for (const PostingInDoubt& p : postings) {
    out += velmora::journal::FormatLine(p.line) + p.time + (p.unfinished ? " u" : "") +
           (p.reconciled ? std::string(ktn::client::ResultWord(*p.reconciled)) : "");
    for (const uint64_t op : p.alike) out += ' ' + std::to_string(op);
    out += '\n';
  }
  return out;
}

bool Printable(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  JournalTally whole;
  whole.Feed(text);
  whole.EndFile();
  JournalTally pieces;
  for (std::size_t at = 0; at < text.size(); at += piece) pieces.Feed(text.substr(at, piece));
  pieces.EndFile();
  const std::vector<PostingInDoubt> postings = whole.InDoubt();
  if (Describe(postings) != Describe(pieces.InDoubt())) std::abort();
  ktn::client::Totals totals;
  for (const PostingInDoubt& p : postings) {
    if (!p.line.kind || !velmora::journal::IsPosting(*p.line.kind)) std::abort();
    if (!p.alike.empty() && (!p.line.Op() || std::find(p.alike.begin(), p.alike.end(),
                                                       *p.line.Op()) == p.alike.end())) {
      std::abort();
    }
    const ktn::client::Row row = ktn::client::RowOf("journal.log", p);
    const std::string csv = ktn::client::CsvLine(row);
    if (!Printable(ktn::client::TextLine(row, true)) || !Printable(csv.substr(0, csv.size() - 2)) ||
        !csv.ends_with("\r\n")) {
      std::abort();
    }
    totals.Add(p);
  }
  if (!Printable(totals.Line())) std::abort();
  return 0;
}
