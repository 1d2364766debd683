// The journal's lines and the file they go into. Only kernel32 functions
// that every supported Windows has (XP SP3 onwards) are used.
#include "plugin/journal.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "common/win32_handles.h"
#include "ktnlink/failure.h"
#include "plugin/failures.h"
#include "plugin/module_state.h"
#include "plugin/settings.h"

namespace velmora {
namespace {

constexpr char kRotatedSuffix[] = ".1";
constexpr std::size_t kVisibleCardCharacters = 4;

// "2026-12-18 18:30:01.123", local time.
std::string Timestamp() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[32] = {};
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

// A byte as the line can carry it: quote and backslash escaped, control
// bytes (and, outside quotes, blanks) as \xHH; every other byte unchanged.
void AppendEscaped(std::string& line, std::string_view text, bool quoted) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (byte < 0x20 || byte == 0x7F || (!quoted && byte == ' ')) {
      char hex[8] = {};
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      line += hex;
    } else {
      line += c;
    }
  }
}

// The last four characters after "****"; a card ID of four characters or
// fewer is all stars, so that no line ever holds a whole card ID.
void AppendMaskedCard(std::string& line, std::string_view cardID) {
  if (cardID.size() <= kVisibleCardCharacters) {
    line.append(cardID.size(), '*');
    return;
  }
  line += "****";
  AppendEscaped(line, cardID.substr(cardID.size() - kVisibleCardCharacters), false);
}

const char* OperationName(CardOperation operation) {
  switch (operation) {
    case CardOperation::kBalance:
      return "balance";
    case CardOperation::kPost:
      return "post";
    case CardOperation::kTestBalance:
      return "test-balance";
    case CardOperation::kTestPost:
      return "test-post";
  }
  return "unknown";
}

bool IsPosting(CardOperation operation) {
  return operation == CardOperation::kPost || operation == CardOperation::kTestPost;
}

// Nothing that could change the account reached the server.
constexpr int32_t kNothingSentCodes[] = {
    ktn::kInvalidRequestFormat.code,
    ktn::kInvalidAccountFormat.code,
    ktn::kConnectionError.code,
    ktn::kKeyReceivingFailed.code,
    ktn::kKeyEncryptingFailed.code,
    kLibraryNotLoaded.code,
    kInvalidAmount.code,
    kCardEntryCancelled.code,
    kBalanceQueryFault.code,
};
// The request may have reached the server, which may have booked it.
constexpr int32_t kMayHaveReachedCodes[] = {
    ktn::kSendingFailed.code,
    ktn::kReceivingFailed.code,
    ktn::kLrcCheckFailed.code,
    kPostingFault.code,
};

template <std::size_t N>
bool Contains(const int32_t (&codes)[N], int32_t code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Appends line and a line break to the journal file, renaming the file to
// FILE.1 first when it is already past the limit. Every failure is silent.
void Append(std::string line) {
  if (g_module.JournalPath.empty()) return;
  line += "\r\n";
  const char* path = g_module.JournalPath.c_str();
  const auto open = [path] {
    return platform::FileHandle(CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  platform::UniqueKernelHandle file = open();
  if (!file) return;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return;
  if (static_cast<uint64_t>(size.QuadPart) > kJournalLimit) {
    file.reset();
    const std::string rotated = g_module.JournalPath + kRotatedSuffix;
    // A file that cannot be moved aside is not written past the limit.
    if (!MoveFileExA(path, rotated.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    file = open();
    if (!file) return;
  }
  if (SetFilePointer(file.get(), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return;
  }
  DWORD written = 0;
  if (WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    FlushFileBuffers(file.get());
  }
}

}  // namespace

void OpenJournal() {
  g_module.JournalPath.clear();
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
  if (g_module.JournalPath.size() + sizeof kRotatedSuffix > MAX_PATH) g_module.JournalPath.clear();
}

const char* OutcomeName(CardOperation operation, int32_t status, int32_t resultCode) {
  if (status == 0) return "approved";
  if (Contains(kNothingSentCodes, resultCode)) return "failed";
  if (Contains(kMayHaveReachedCodes, resultCode)) {
    return IsPosting(operation) ? "in-doubt" : "failed";
  }
  return "declined";
}

void JournalOperation(const OperationRecord& record) {
  if (g_module.JournalPath.empty()) return;
  std::string line = Timestamp();
  line += ' ';
  line += OperationName(record.operation);
  line += " card=";
  AppendMaskedCard(line, record.cardID != nullptr ? record.cardID : "");
  char number[64] = {};
  if (IsPosting(record.operation)) {
    std::snprintf(number, sizeof number, " amount=%ld", static_cast<long>(record.amount));
    line += number;
  }
  if (record.sequenceNumber != 0) {
    std::snprintf(number, sizeof number, " seq=%u", static_cast<unsigned>(record.sequenceNumber));
    line += number;
  }
  line += " server=";
  AppendEscaped(line, g_settings.ServerAddress, false);
  std::snprintf(number, sizeof number, ":%u ms=%lu status=%ld code=%ld outcome=",
                static_cast<unsigned>(static_cast<uint16_t>(g_settings.PortNumber)),
                static_cast<unsigned long>(record.elapsedMs), static_cast<long>(record.status),
                static_cast<long>(record.resultCode));
  line += number;
  line += OutcomeName(record.operation, record.status, record.resultCode);
  if (record.reason != nullptr) {
    line += " reason=";
    line += record.reason;
  }
  line += " message=\"";
  AppendEscaped(line, record.message != nullptr ? record.message : "", true);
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
