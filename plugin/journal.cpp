// The journal's files: what they are, where each line goes, and the scan
// of their lines at load. Only kernel32 functions that every supported
// Windows has (XP SP3 onwards) are used.
#include "plugin/journal.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "common/card_mask.h"
#include "common/hex.h"
#include "common/win32_handles.h"
#include "ktnlink/request_message.h"
#include "ktnlink/sha256.h"
#include "plugin/module_state.h"
#include "plugin/settings.h"

namespace velmora {
namespace {

using journal::Field;
using journal::kJournalHeader;
using journal::kLineEnd;

constexpr char kRotatedSuffix[] = ".1";
// What OpenJournal reads of one file: the limit and far more than one
// line past it.
constexpr DWORD kLongestRead = 2 * kJournalLimit;

// A new line of kind, stamped with the local time.
journal::Line NewLine(journal::LineKind kind) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  journal::Line line;
  line.time = journal::TimeStamp(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                 now.wSecond, now.wMilliseconds);
  line.kind = kind;
  return line;
}

// The terminal ID as the request message writes it.
std::string TerminalText(int32_t terminalID) {
  char digits[16] = {};
  const auto end = std::to_chars(digits, digits + sizeof digits, terminalID).ptr;
  const std::size_t length = static_cast<std::size_t>(end - digits);
  std::string text(ktn::kTerminalIdWidth > length ? ktn::kTerminalIdWidth - length : 0, '0');
  return text.append(digits, length);
}

// What a file is to the journal, by its first line.
enum class FileKind { kMissing, kEmpty, kOurs, kForeign };

FileKind KindOf(HANDLE file) {
  char start[kJournalHeader.size() + 2] = {};
  DWORD got = 0;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return FileKind::kForeign;
  }
  if (!ReadFile(file, start, sizeof start, &got, nullptr)) return FileKind::kForeign;
  if (got == 0) return FileKind::kEmpty;
  const std::string_view text(start, got);
  if (!text.starts_with(kJournalHeader)) return FileKind::kForeign;
  const std::string_view rest = text.substr(kJournalHeader.size());
  const bool lineEnds = rest.empty() || rest.starts_with(kLineEnd) || rest.starts_with('\n');
  return lineEnds ? FileKind::kOurs : FileKind::kForeign;
}

platform::UniqueKernelHandle OpenForReading(const std::string& path) {
  return platform::FileHandle(CreateFileA(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

platform::UniqueKernelHandle OpenForAppending(const std::string& path) {
  return platform::FileHandle(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A file that is missing or cannot be opened counts as missing: only a
// file that is there can be foreign.
FileKind KindOfFile(const std::string& path) {
  const platform::UniqueKernelHandle file = OpenForReading(path);
  if (!file) {
    return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ? FileKind::kMissing
                                                                       : FileKind::kForeign;
  }
  return KindOf(file.get());
}

bool WriteAll(HANDLE file, std::string_view bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// Whether the file's last byte ends a line: not after a line that a power
// cut left without its end, which the next line must not be glued onto.
bool EndsWithLineBreak(HANDLE file) {
  char last = 0;
  DWORD got = 0;
  if (SetFilePointer(file, -1, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return true;
  }
  return !ReadFile(file, &last, 1, &got, nullptr) || got != 1 || last == '\n';
}

// Appends line (FormatLine's, its line end included) to the journal file, renaming the file to
// FILE.1 first when it is already past the limit; an empty file gets the
// header first, and a last line without its end gets one. A file that is
// not the journal's, or a FILE.1 that is not, is left as it is and the
// line is dropped. Every failure is silent.
void Append(std::string line) {
  if (g_module.JournalPath.empty()) return;
  const std::string& path = g_module.JournalPath;
  platform::UniqueKernelHandle file = OpenForAppending(path);
  if (!file) return;
  FileKind kind = KindOf(file.get());
  if (kind == FileKind::kForeign) return;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return;
  if (static_cast<uint64_t>(size.QuadPart) > kJournalLimit) {
    file.reset();
    const std::string rotated = path + kRotatedSuffix;
    if (KindOfFile(rotated) == FileKind::kForeign) return;
    // A file that cannot be moved aside is not written past the limit.
    if (!MoveFileExA(path.c_str(), rotated.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    file = OpenForAppending(path);
    if (!file) return;
    kind = KindOf(file.get());
    if (kind == FileKind::kForeign) return;
  }
  if (kind == FileKind::kOurs && !EndsWithLineBreak(file.get())) line.insert(0, kLineEnd);
  if (SetFilePointer(file.get(), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return;
  }
  if (kind == FileKind::kEmpty) {
    const std::string header = std::string(kJournalHeader) + std::string(kLineEnd);
    if (!WriteAll(file.get(), header)) return;
  }
  if (WriteAll(file.get(), line)) FlushFileBuffers(file.get());
}

// The whole of a journal's own file, as far as kLongestRead; empty for a
// file that is missing, unreadable or not the journal's.
std::string ReadOwnFile(const std::string& path) {
  const platform::UniqueKernelHandle file = OpenForReading(path);
  if (!file || KindOf(file.get()) != FileKind::kOurs) return {};
  if (SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return {};
  }
  std::string text;
  char chunk[64 * 1024];
  DWORD got = 0;
  while (text.size() < kLongestRead && ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) &&
         got > 0) {
    text.append(chunk, std::min<std::size_t>(got, kLongestRead - text.size()));
  }
  return text;
}

// Notes the largest op, and which begun lines have no later final line of
// their op, of one file's lines in order. A torn line holds only what it
// holds whole (journal::ParseLine): one cut before its outcome ends
// nothing, so its op's begun line still stands.
void ScanLines(std::string_view text, uint64_t& largest,
               std::map<uint64_t, journal::Line>& unfinished) {
  journal::Line line;
  while (!text.empty()) {
    text.remove_prefix(journal::ParseLine(text, line).length);
    const std::optional<uint64_t> op = line.Op();
    if (!line.kind || !journal::IsOperation(*line.kind) || !op) continue;
    largest = std::max(largest, *op);
    const std::optional<journal::Outcome> outcome = line.OutcomeNamed();
    if (outcome == journal::Outcome::kBegun) {
      unfinished[*op] = line;
    } else if (outcome) {
      unfinished.erase(*op);
    }
  }
}

// The fields that both lines of an operation carry: kind, op, terminal,
// customer, card, amount, sequence number, request date and time, server.
journal::Line CommonFields(const OperationRecord& record) {
  journal::Line line = NewLine(record.operation);
  line.Set(Field::kOp, static_cast<int64_t>(record.op));
  line.Set(Field::kTerminal, TerminalText(g_settings.TerminalID));
  line.Set(Field::kCustomer, static_cast<uint16_t>(g_settings.CustomerNumber));
  line.Set(Field::kCard, common::MaskCard(record.cardID != nullptr ? record.cardID : ""));
  if (IsPosting(record.operation)) line.Set(Field::kAmount, record.amount);
  if (const TransactionRequest* request = record.request) {
    line.Set(Field::kSeq, static_cast<uint32_t>(request->sequenceNumber));
    line.Set(Field::kRequestDate, request->date != nullptr ? request->date : "");
    line.Set(Field::kRequestTime, request->time != nullptr ? request->time : "");
  }
  line.Set(Field::kServer, std::string(g_settings.ServerAddress) + ':' +
                               std::to_string(static_cast<uint16_t>(g_settings.PortNumber)));
  return line;
}

}  // namespace

UnfinishedPostings OpenJournal() {
  g_module.JournalPath.clear();
  g_module.NextOperationNumber = 1;
  const std::string_view configured(g_settings.JournalFile);
  if (configured.empty()) return {};
  // A drive (C:...), a share (\\server\...) or the drive's root (\...)
  // names its own place; anything else lies in the plug-in's folder.
  const bool absolute = configured.starts_with('\\') || configured.starts_with('/') ||
                        (configured.size() >= 2 && configured[1] == ':');
  if (absolute) {
    g_module.JournalPath = configured;
  } else if (!g_module.ModuleDirectory.empty()) {
    g_module.JournalPath = g_module.ModuleDirectory + std::string(configured);
  }
  // A path that the platform's file functions cannot take is no journal.
  if (g_module.JournalPath.size() + sizeof kRotatedSuffix > MAX_PATH) {
    g_module.JournalPath.clear();
    return {};
  }
  if (g_module.JournalPath.empty()) return {};
  // A file that is not the journal's is none: nothing is ever written there.
  if (KindOfFile(g_module.JournalPath) == FileKind::kForeign) {
    g_module.JournalPath.clear();
    return {};
  }
  uint64_t largest = 0;
  std::map<uint64_t, journal::Line> unfinished;
  ScanLines(ReadOwnFile(g_module.JournalPath + kRotatedSuffix), largest, unfinished);
  ScanLines(ReadOwnFile(g_module.JournalPath), largest, unfinished);
  g_module.NextOperationNumber = largest + 1;
  UnfinishedPostings postings;
  for (auto& [op, begun] : unfinished) postings.push_back(std::move(begun));
  return postings;
}

void FinishUnfinishedOperations(const UnfinishedPostings& unfinished) {
  for (const journal::Line& begun : unfinished) {
    // The begun line's fields as the file has them (but for any byte that
    // is not printable ASCII: a hand-edited file), with the load's time.
    journal::Line line = NewLine(*begun.kind);
    line.values = begun.values;
    line.Set(Field::kOutcome, journal::OutcomeWord(journal::Outcome::kInDoubt));
    line.Set(Field::kReason, "unfinished");
    Append(journal::FormatLine(line));
  }
}

uint64_t TakeOperationNumber() { return g_module.NextOperationNumber++; }

void JournalBegun(const OperationRecord& record) {
  if (g_module.JournalPath.empty()) return;
  journal::Line line = CommonFields(record);
  line.Set(Field::kOutcome, journal::OutcomeWord(journal::Outcome::kBegun));
  Append(journal::FormatLine(line));
}

void JournalOperation(const OperationRecord& record) {
  if (g_module.JournalPath.empty()) return;
  journal::Line line = CommonFields(record);
  line.Set(Field::kMs, static_cast<int64_t>(record.elapsedMs));
  line.Set(Field::kStatus, record.status);
  line.Set(Field::kCode, record.resultCode);
  line.Set(Field::kOutcome, journal::OutcomeWord(journal::OutcomeOf(record.operation, record.status,
                                                                    record.resultCode)));
  if (record.reason != nullptr) line.Set(Field::kReason, record.reason);
  if (record.keySha256 != nullptr) {
    line.Set(Field::kKeySha256, ktn::hex::Encode({record.keySha256, sizeof(ktn::Sha256Digest)},
                                                 ktn::hex::Letters::kLower));
  }
  const char* cardID = record.cardID != nullptr ? record.cardID : "";
  line.Set(Field::kMessage,
           common::MaskCardIn(record.message != nullptr ? record.message : "", cardID));
  Append(journal::FormatLine(line));
}

void JournalStartUp(std::string_view text) {
  if (g_module.JournalPath.empty()) return;
  journal::Line line = NewLine(journal::LineKind::kStart);
  line.text = text;
  Append(journal::FormatLine(line));
}

}  // namespace velmora
