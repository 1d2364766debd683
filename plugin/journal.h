// The station's journal: one line per card operation and a few at start-up,
// appended to the file that Velmora.ini's JournalFile names (relative: to
// the plug-in's folder), so that the operator can tell afterwards which
// postings may have reached the card system. Each line is flushed before
// the operation returns. It never holds a full card ID or key material.
//
// Bounded: a file past kJournalLimit bytes is renamed to FILE.1 (replacing
// an older one) before the next line, which starts a new file. A journal
// that cannot be opened or written is skipped: it never changes an
// operation's result.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace velmora {

inline constexpr uint64_t kJournalLimit = 1024 * 1024;

// Which card operation a line is for: the two exports, and the
// configuration dialog's two tests.
enum class CardOperation { kBalance, kPost, kTestBalance, kTestPost };

// What one card operation did, as its line records it.
struct OperationRecord {
  CardOperation operation;
  const char* cardID;       // NUL-terminated; written masked to its last four characters
  int32_t amount;           // cents as the station gave it; postings only
  uint16_t sequenceNumber;  // the number sent; 0: nothing was sent
  DWORD elapsedMs;
  int32_t status;       // as returned to the station
  int32_t resultCode;   // the library's, the server's or the plug-in's own
  const char* message;  // as the station got it
  const char* reason;   // why the plug-in refused on its own, or null
};

// Takes the journal's path from g_settings.JournalFile and the plug-in's
// folder into g_module.JournalPath (empty: no journal).
void OpenJournal();

// One line for the operation: time, kind, masked card, amount, sequence
// number, server, elapsed milliseconds, status, code, outcome, message.
void JournalOperation(const OperationRecord& record);

// A start-up line: the time, then "start " and text.
void JournalStartUp(std::string_view text);

// approved, declined, failed or in-doubt: whether the account may have
// changed. A balance query is never in doubt.
const char* OutcomeName(CardOperation operation, int32_t status, int32_t resultCode);

}  // namespace velmora
