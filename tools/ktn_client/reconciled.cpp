// Reconcile lines appended to a journal: judged and written under the
// journal's lock, so that no posting's line and no rotation comes between.
#include "tools/ktn_client/reconciled.h"

#include <set>

#include "common/printable_text.h"
#include "common/win32_handles.h"
#include "plugin/journal_lock.h"
#include "tools/ktn_client/journal_files.h"

namespace ktn::client {
namespace {

using velmora::journal::kJournalHeader;
using velmora::journal::kLineEnd;

// What the journal's lines must follow in FILE, as the plug-in appends: the
// header in an empty file, a line end after a last line torn without one.
// None: the file is not the journal's (its first line is not the header).
std::optional<std::string> LeadIn(HANDLE file) {
  char start[kJournalHeader.size() + 2] = {};
  DWORD got = 0;
  if (!ReadFile(file, start, sizeof start, &got, nullptr)) return std::nullopt;
  if (got == 0) return std::string(kJournalHeader) + std::string(kLineEnd);
  const std::string_view text(start, got);
  const std::string_view rest = text.substr(std::min(text.size(), kJournalHeader.size()));
  if (!text.starts_with(kJournalHeader) ||
      !(rest.empty() || rest.starts_with(kLineEnd) || rest.starts_with('\n'))) {
    return std::nullopt;
  }
  char last = 0;
  if (SetFilePointer(file, -1, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return std::nullopt;
  }
  if (!ReadFile(file, &last, 1, &got, nullptr) || got != 1) return std::nullopt;
  return last == '\n' ? std::string() : std::string(kLineEnd);
}

std::string LocalTimeStamp() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return velmora::journal::TimeStamp(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                     now.wSecond, now.wMilliseconds);
}

}  // namespace

int RecordReconciled(const std::string& journal, const std::vector<uint64_t>& ops,
                     Reconciliation result, std::string_view note, std::FILE* out) {
  const std::string shown = common::PrintableText(journal);
  // Only a journal that is there is written: none is made.
  const DWORD attributes = GetFileAttributesA(journal.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    std::fprintf(stderr, "ktnclient: cannot read %s: no journal file there\n", shown.c_str());
    return 2;
  }
  const velmora::LockedJournal locked = velmora::LockJournal(journal);
  if (!locked) {
    std::fprintf(stderr, "ktnclient: cannot open %s for writing (%lu)\n", shown.c_str(),
                 static_cast<unsigned long>(locked.error()));
    return 1;
  }
  const std::optional<std::string> leadIn = LeadIn(locked.file());
  if (!leadIn) {
    std::fprintf(stderr, "ktnclient: %s is not a journal: nothing written\n", shown.c_str());
    return 2;
  }
  // Judged under the lock: no line comes between this and the write.
  JournalTally tally;
  FilesRead read;
  if (!ReadStation({journal, true}, tally, read)) return 2;
  std::set<uint64_t> inDoubt;
  for (const PostingInDoubt& posting : tally.InDoubt()) {
    if (const std::optional<uint64_t> op = posting.line.Op()) inDoubt.insert(*op);
  }
  bool allInDoubt = true;
  for (const uint64_t op : ops) {
    if (inDoubt.contains(op)) continue;
    std::fprintf(stderr, "ktnclient: op=%llu is not in doubt in %s or %s.1\n",
                 static_cast<unsigned long long>(op), shown.c_str(), shown.c_str());
    allInDoubt = false;
  }
  if (!allInDoubt) {
    std::fprintf(stderr, "ktnclient: nothing written\n");
    return 2;
  }

  const std::string time = LocalTimeStamp();
  std::vector<std::string> lines;
  std::string bytes = *leadIn;
  for (const uint64_t op : ops) {
    lines.push_back(velmora::journal::FormatLine(ReconcileLine(time, op, result, note)));
    bytes += lines.back();
  }
  DWORD written = 0;
  const bool whole =
      !(SetFilePointer(locked.file(), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) &&
      WriteFile(locked.file(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size() && FlushFileBuffers(locked.file());
  if (!whole) {
    std::fprintf(stderr, "ktnclient: cannot write %s (%lu)\n", shown.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  for (const std::string& line : lines) {
    std::fprintf(out, "%s\n", line.substr(0, line.size() - kLineEnd.size()).c_str());
  }
  return 0;
}

}  // namespace ktn::client
