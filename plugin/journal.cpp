// The journal's lines and the files they go into. Only kernel32 functions
// that every supported Windows has (XP SP3 onwards) are used.
#include "plugin/journal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>

#include "common/card_mask.h"
#include "common/hex.h"
#include "common/printable_text.h"
#include "common/win32_handles.h"
#include "ktnlink/failure.h"
#include "ktnlink/request_message.h"
#include "ktnlink/sha256.h"
#include "plugin/failures.h"
#include "plugin/module_state.h"
#include "plugin/settings.h"

namespace velmora {
namespace {

constexpr char kRotatedSuffix[] = ".1";
constexpr char kLineEnd[] = "\r\n";
constexpr std::string_view kOpField = " op=";
constexpr std::string_view kOutcomeField = " outcome=";
constexpr std::string_view kBegunOutcome = " outcome=begun";
constexpr std::string_view kUnfinishedOutcome = " outcome=in-doubt reason=unfinished";
// "2026-12-18 18:30:01.123 ": what comes before a line's operation word.
constexpr std::size_t kTimestampLength = 24;
// What OpenJournal reads of one file: the limit and far more than one
// line past it.
constexpr DWORD kLongestRead = 2 * kJournalLimit;

// The begun lines that OpenJournal found without a later line of their op,
// each without its timestamp.
std::map<uint64_t, std::string> g_unfinished;

// "2026-12-18 18:30:01.123", local time.
std::string Timestamp() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[32] = {};
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

// The quote and the backslash get a backslash: a message's quotes end at
// the first unescaped quote.
constexpr std::string_view kBackslashed = "\"\\";

// A text as the line can carry it (common/printable_text.h), quote and
// backslash escaped; outside quotes the blank too, as \x20, so that blanks
// only ever part fields.
void AppendEscaped(std::string& line, std::string_view text, bool quoted) {
  common::AppendPrintable(line, text, kBackslashed, quoted ? "" : " ");
}

// Each operation's word, in the order of CardOperation.
constexpr const char* kOperationNames[] = {"balance", "post", "test-balance", "test-post"};
static_assert(std::size(kOperationNames) == static_cast<std::size_t>(CardOperation::kTestPost) + 1);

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

// Appends line and a line break to the journal file, renaming the file to
// FILE.1 first when it is already past the limit; an empty file gets the
// header first, and a last line without its end gets one. A file that is
// not the journal's, or a FILE.1 that is not, is left as it is and the
// line is dropped. Every failure is silent.
void Append(std::string line) {
  if (g_module.JournalPath.empty()) return;
  line += kLineEnd;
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
    std::string header(kJournalHeader);
    header += kLineEnd;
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

// The op of a card operation's line (its first " op=" lies before any text
// that the line carries from elsewhere, whose blanks are escaped); 0 for a
// start-up line or the header.
uint64_t OpOfLine(std::string_view line) {
  const std::size_t at = line.find(kOpField);
  if (at == std::string_view::npos) return 0;
  const char* first = line.data() + at + kOpField.size();
  uint64_t op = 0;
  const auto [end, error] = std::from_chars(first, line.data() + line.size(), op);
  if (error != std::errc() || end == first) return 0;
  return op;
}

// The outcomes that end an operation, as its final line names them.
constexpr const char* kApproved = "approved";
constexpr const char* kDeclined = "declined";
constexpr const char* kFailed = "failed";
constexpr const char* kInDoubt = "in-doubt";
constexpr std::string_view kFinalOutcomes[] = {kApproved, kDeclined, kFailed, kInDoubt};

// Whether a line ends its op: it names one of the final outcomes, whole.
// A line cut off before that (a power cut while it was written) ends
// nothing, so its op's begun line still stands. The fields before the
// outcome escape their blanks, so the first " outcome=" is the field.
bool IsFinalLine(std::string_view line) {
  const std::size_t at = line.find(kOutcomeField);
  if (at == std::string_view::npos) return false;
  std::string_view outcome = line.substr(at + kOutcomeField.size());
  outcome = outcome.substr(0, outcome.find(' '));
  return std::find(std::begin(kFinalOutcomes), std::end(kFinalOutcomes), outcome) !=
         std::end(kFinalOutcomes);
}

// Notes the largest op, and which begun lines have no later final line of
// their op, of one file's lines in order.
void ScanLines(std::string_view text, uint64_t& largest) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const uint64_t op = OpOfLine(line);
    if (op == 0 || line.size() <= kTimestampLength) continue;
    largest = std::max(largest, op);
    if (line.ends_with(kBegunOutcome)) {
      g_unfinished[op] = std::string(line.substr(kTimestampLength));
    } else if (IsFinalLine(line)) {
      g_unfinished.erase(op);
    }
  }
}

// The fields that both lines of an operation begin with: time, kind, op,
// terminal, customer, card, amount, sequence number, request date and
// time, server.
std::string CommonFields(const OperationRecord& record) {
  std::string line = Timestamp();
  line += ' ';
  line += kOperationNames[static_cast<std::size_t>(record.operation)];
  char number[96] = {};
  std::snprintf(number, sizeof number,
                " op=%llu terminal=", static_cast<unsigned long long>(record.op));
  line += number;
  line += TerminalText(g_settings.TerminalID);
  std::snprintf(number, sizeof number, " customer=%u card=",
                static_cast<unsigned>(static_cast<uint16_t>(g_settings.CustomerNumber)));
  line += number;
  AppendEscaped(line, common::MaskCard(record.cardID != nullptr ? record.cardID : ""), false);
  if (IsPosting(record.operation)) {
    std::snprintf(number, sizeof number, " amount=%ld", static_cast<long>(record.amount));
    line += number;
  }
  if (const TransactionRequest* request = record.request) {
    std::snprintf(number, sizeof number, " seq=%u", static_cast<unsigned>(request->sequenceNumber));
    line += number;
    line += " request-date=";
    AppendEscaped(line, request->date != nullptr ? request->date : "", false);
    line += " request-time=";
    AppendEscaped(line, request->time != nullptr ? request->time : "", false);
  }
  line += " server=";
  AppendEscaped(line, g_settings.ServerAddress, false);
  std::snprintf(number, sizeof number, ":%u",
                static_cast<unsigned>(static_cast<uint16_t>(g_settings.PortNumber)));
  line += number;
  return line;
}

void AppendKey(std::string& line, const uint8_t* sha256) {
  line += " key-sha256=";
  line += ktn::hex::Encode({sha256, sizeof(ktn::Sha256Digest)}, ktn::hex::Letters::kLower);
}

}  // namespace

void OpenJournal() {
  g_module.JournalPath.clear();
  g_module.NextOperationNumber = 1;
  g_unfinished.clear();
  const std::string_view configured(g_settings.JournalFile);
  if (configured.empty()) return;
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
    return;
  }
  if (g_module.JournalPath.empty()) return;
  // A file that is not the journal's is none: nothing is ever written there.
  if (KindOfFile(g_module.JournalPath) == FileKind::kForeign) {
    g_module.JournalPath.clear();
    return;
  }
  uint64_t largest = 0;
  ScanLines(ReadOwnFile(g_module.JournalPath + kRotatedSuffix), largest);
  ScanLines(ReadOwnFile(g_module.JournalPath), largest);
  g_module.NextOperationNumber = largest + 1;
}

void FinishUnfinishedOperations() {
  for (const auto& [op, begun] : g_unfinished) {
    std::string line = Timestamp();
    line += ' ';
    // The begun line as the file has it, but for any byte that is not
    // printable ASCII (a hand-edited file).
    const std::string_view fields =
        std::string_view(begun).substr(0, begun.size() - kBegunOutcome.size());
    common::AppendPrintable(line, fields);
    line += kUnfinishedOutcome;
    Append(std::move(line));
  }
  g_unfinished.clear();
}

bool IsPosting(CardOperation operation) {
  return operation == CardOperation::kPost || operation == CardOperation::kTestPost;
}

uint64_t TakeOperationNumber() { return g_module.NextOperationNumber++; }

const char* OutcomeName(CardOperation operation, int32_t status, int32_t resultCode) {
  if (status == 0) return kApproved;
  const ktn::Failure* failure = FindFailure(resultCode);
  if (failure == nullptr) return kDeclined;  // the server's own code
  const bool mayHaveMoved = failure->reach == ktn::Reach::kMayHaveReached;
  return mayHaveMoved && IsPosting(operation) ? kInDoubt : kFailed;
}

void JournalBegun(const OperationRecord& record) {
  if (g_module.JournalPath.empty()) return;
  std::string line = CommonFields(record);
  line += kBegunOutcome;
  Append(std::move(line));
}

void JournalOperation(const OperationRecord& record) {
  if (g_module.JournalPath.empty()) return;
  std::string line = CommonFields(record);
  char number[96] = {};
  std::snprintf(number, sizeof number, " ms=%lu status=%ld code=%ld outcome=",
                static_cast<unsigned long>(record.elapsedMs), static_cast<long>(record.status),
                static_cast<long>(record.resultCode));
  line += number;
  line += OutcomeName(record.operation, record.status, record.resultCode);
  if (record.reason != nullptr) {
    line += " reason=";
    line += record.reason;
  }
  if (record.keySha256 != nullptr) AppendKey(line, record.keySha256);
  line += " message=\"";
  AppendEscaped(line,
                common::MaskCardIn(record.message != nullptr ? record.message : "",
                                   record.cardID != nullptr ? record.cardID : ""),
                true);
  line += '"';
  Append(std::move(line));
}

void JournalStartUp(std::string_view text) {
  if (g_module.JournalPath.empty()) return;
  std::string line = Timestamp();
  line += " start ";
  line += text;
  Append(std::move(line));
}

}  // namespace velmora
