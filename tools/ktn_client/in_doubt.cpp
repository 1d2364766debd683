// The in-doubt report over the journal's lines.
#include "tools/ktn_client/in_doubt.h"

#include <array>
#include <charconv>
#include <map>
#include <optional>

#include "common/printable_text.h"
#include "common/win32_handles.h"
#include "plugin/journal_line.h"

namespace ktn::client {
namespace {

using velmora::journal::Field;
using velmora::journal::Line;
using velmora::journal::Outcome;

// The fields of a posting's line that the report shows after its op and
// time, in the report's order; reason follows them, then customer and
// message.
constexpr Field kShownFields[] = {
    Field::kTerminal,    Field::kCard,        Field::kAmount, Field::kSeq,
    Field::kRequestDate, Field::kRequestTime, Field::kCode,
};

// A line that ends its operation. A line cut off before its outcome (a
// power cut while it was written) ends nothing: the operation stays as its
// earlier line left it.
bool IsFinal(const Line& line) {
  const std::optional<Outcome> outcome = line.OutcomeNamed();
  return outcome && velmora::journal::IsFinal(*outcome);
}

std::optional<long long> Number(const std::string* text) {
  long long value = 0;
  if (text == nullptr) return std::nullopt;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// A posting as its last line left it; unnumbered lines (an older journal)
// are postings of their own.
struct Posting {
  Line last;
};

void TakeLine(std::string_view text, std::vector<Posting>& postings,
              std::map<std::string, std::size_t>& byOp) {
  Line line;
  velmora::journal::ParseLine(text, line);
  if (!line.kind || !velmora::journal::IsPosting(*line.kind)) return;
  const std::string* op = line.Find(Field::kOp);
  if (op != nullptr) {
    if (const auto it = byOp.find(*op); it != byOp.end()) {
      if (IsFinal(line)) postings[it->second].last = std::move(line);
      return;
    }
    byOp.emplace(*op, postings.size());
  }
  postings.push_back({std::move(line)});
}

// The file's lines, read a chunk at a time.
bool ReadPostings(const std::string& file, std::vector<Posting>& postings,
                  std::map<std::string, std::size_t>& byOp) {
  const platform::UniqueKernelHandle in = platform::FileHandle(CreateFileA(
      file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in) return false;
  std::array<char, 64 * 1024> chunk;
  std::string pending;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      return false;
    }
    if (got == 0) break;
    pending.append(chunk.data(), got);
    std::size_t from = 0;
    for (std::size_t eol; (eol = pending.find('\n', from)) != std::string::npos; from = eol + 1) {
      TakeLine(std::string_view(pending).substr(from, eol + 1 - from), postings, byOp);
    }
    pending.erase(0, from);
  }
  if (!pending.empty()) TakeLine(pending, postings, byOp);
  return true;
}

}  // namespace

int ReportInDoubt(const std::vector<std::string>& oldestFirst, std::FILE* out) {
  std::vector<Posting> postings;
  std::map<std::string, std::size_t> byOp;
  for (const std::string& file : oldestFirst) {
    if (!ReadPostings(file, postings, byOp)) {
      std::fprintf(stderr, "ktnclient: cannot read %s\n", common::PrintableText(file).c_str());
      return 2;
    }
  }
  long count = 0;
  long long total = 0;
  long unreadableAmounts = 0;
  for (const Posting& posting : postings) {
    const Line& line = posting.last;
    const std::optional<Outcome> outcome = line.OutcomeNamed();
    const bool unfinished = outcome == Outcome::kBegun;
    if (outcome != Outcome::kInDoubt && !unfinished) continue;
    ++count;
    std::string shown;
    const auto show = [&](Field field, const std::string& value) {
      if (!shown.empty()) shown += ' ';
      shown += std::string(velmora::journal::RowOf(field).key) + '=' + value;
    };
    if (const std::string* op = line.Find(Field::kOp)) show(Field::kOp, *op);
    shown += (shown.empty() ? "" : " ") + line.time;
    for (const Field field : kShownFields) {
      if (const std::string* value = line.Find(field)) show(field, *value);
    }
    const std::string* reason = line.Find(Field::kReason);
    if (unfinished || reason != nullptr) show(Field::kReason, unfinished ? "unfinished" : *reason);
    if (const std::string* customer = line.Find(Field::kCustomer))
      show(Field::kCustomer, *customer);
    if (const std::string* message = line.Find(Field::kMessage)) {
      show(Field::kMessage, '"' + *message + '"');
    }
    std::fprintf(out, "%s\n", common::PrintableText(shown).c_str());
    if (const std::optional<long long> amount = Number(line.Find(Field::kAmount))) {
      total += *amount;
    } else {
      ++unreadableAmounts;
    }
  }
  std::fprintf(out, "in doubt: %ld postings, amount %lld", count, total);
  if (unreadableAmounts > 0)
    std::fprintf(out, " (%ld without a readable amount)", unreadableAmounts);
  std::fprintf(out, "\n");
  return count == 0 ? 0 : 1;
}

}  // namespace ktn::client
