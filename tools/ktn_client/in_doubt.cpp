// The in-doubt report over the journal's lines.
#include "tools/ktn_client/in_doubt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>

#include "common/printable_text.h"
#include "common/win32_handles.h"

namespace ktn::client {
namespace {

// "2026-12-18 18:30:01.123": a date, a blank, a time.
constexpr std::size_t kTimeLength = 23;

// The fields of a posting's line that the report shows after its op and
// time, in the report's order; reason follows them, then customer and
// message.
constexpr std::string_view kShownFields[] = {
    "terminal", "card", "amount", "seq", "request-date", "request-time", "code",
};

// The outcomes that end an operation; "begun" opens one.
constexpr std::string_view kFinalOutcomes[] = {"approved", "declined", "failed", "in-doubt"};

bool IsPosting(std::string_view word) { return word == "post" || word == "test-post"; }

// A line that ends its operation. A line cut off before its outcome (a
// power cut while it was written) ends nothing: the operation stays as its
// earlier line left it.
bool IsFinal(const JournalLine& line) {
  const std::string* outcome = line.Find("outcome");
  return outcome != nullptr && std::find(std::begin(kFinalOutcomes), std::end(kFinalOutcomes),
                                         *outcome) != std::end(kFinalOutcomes);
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
  JournalLine last;
};

void TakeLine(std::string text, std::vector<Posting>& postings,
              std::map<std::string, std::size_t>& byOp) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  JournalLine line;
  if (!ParseJournalLine(text, line) || !IsPosting(line.word)) return;
  const std::string* op = line.Find("op");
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
      TakeLine(pending.substr(from, eol - from), postings, byOp);
    }
    pending.erase(0, from);
  }
  if (!pending.empty()) TakeLine(std::move(pending), postings, byOp);
  return true;
}

}  // namespace

const std::string* JournalLine::Find(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool ParseJournalLine(std::string_view text, JournalLine& line) {
  if (text.size() <= kTimeLength + 1 || text[4] != '-' || text[10] != ' ' ||
      text[kTimeLength] != ' ') {
    return false;
  }
  line = {};
  line.time = text.substr(0, kTimeLength);
  text.remove_prefix(kTimeLength + 1);
  line.word = text.substr(0, text.find(' '));
  text.remove_prefix(line.word.size());
  while (!text.empty()) {
    if (text.front() == ' ') {
      text.remove_prefix(1);
      continue;
    }
    // A field without its "=" or its closing quote is the cut-off end of a
    // torn line: the fields before it stand.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(text.substr(0, eq));
    text.remove_prefix(eq + 1);
    std::size_t end = 0;
    if (!text.empty() && text.front() == '"') {
      // Up to the closing quote; a backslash takes the byte after it along.
      end = 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) break;
      line.fields.emplace_back(std::move(key), std::string(text.substr(1, end - 1)));
      text.remove_prefix(end + 1);
    } else {
      end = std::min(text.find(' '), text.size());
      line.fields.emplace_back(std::move(key), std::string(text.substr(0, end)));
      text.remove_prefix(end);
    }
  }
  return true;
}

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
    const JournalLine& line = posting.last;
    const std::string* outcome = line.Find("outcome");
    const bool unfinished = outcome != nullptr && *outcome == "begun";
    if (outcome == nullptr || (*outcome != "in-doubt" && !unfinished)) continue;
    ++count;
    std::string shown;
    const auto show = [&](std::string_view key, const std::string& value) {
      if (!shown.empty()) shown += ' ';
      shown += std::string(key) + '=' + value;
    };
    if (const std::string* op = line.Find("op")) show("op", *op);
    shown += (shown.empty() ? "" : " ") + line.time;
    for (const std::string_view key : kShownFields) {
      if (const std::string* value = line.Find(key)) show(key, *value);
    }
    const std::string* reason = line.Find("reason");
    if (unfinished || reason != nullptr) show("reason", unfinished ? "unfinished" : *reason);
    if (const std::string* customer = line.Find("customer")) show("customer", *customer);
    if (const std::string* message = line.Find("message")) show("message", '"' + *message + '"');
    std::fprintf(out, "%s\n", common::PrintableText(shown).c_str());
    if (const std::optional<long long> amount = Number(line.Find("amount"))) {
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
