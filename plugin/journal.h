// The station's journal: one line per card operation, a line written ahead
// for each posting, and a few at start-up, appended to the file that
// Velmora.ini's JournalFile names (relative: to the plug-in's folder), so
// that the operator can tell afterwards which postings may have reached the
// card system. Each line is flushed before the operation goes on. It never
// holds a full card ID or key material, and every byte of it is printable
// ASCII.
//
// The lines are plugin/journal_line.h's. The journal writes only its own
// files: each starts with the line kJournalHeader, and a file (FILE or FILE.1) that is not empty
// and does not start with it is never written, moved or replaced; the operations then answer as
// without a journal.
//
// Bounded: a file past kJournalLimit bytes is renamed to FILE.1 (replacing
// an older one) before the next line, which starts a new file. A journal
// that cannot be opened or written is skipped: it never changes an
// operation's result.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ktnlink/interface.h"
#include "plugin/journal_line.h"

namespace velmora {

inline constexpr uint64_t kJournalLimit = 1024 * 1024;

// Which card operation a line is for: the two exports (kBalance, kPost),
// and the configuration dialog's two tests (kTestBalance, kTestPost).
using CardOperation = journal::LineKind;
using journal::IsPosting;

// What one card operation did, as its lines record it.
struct OperationRecord {
  CardOperation operation;
  uint64_t op;                        // TakeOperationNumber's, the same on both lines
  const char* cardID;                 // NUL-terminated; written masked (common/card_mask.h)
  int32_t amount;                     // cents as the station gave it; postings only
  const TransactionRequest* request;  // as sent; null: none was filled
  DWORD elapsedMs;                    // the final line's
  int32_t status;                     // as returned to the station
  int32_t resultCode;                 // the library's, the server's or the plug-in's own
  const char* message;                // as the station got it
  const char* reason;                 // why the plug-in refused or the key failed, or null
  const uint8_t* keySha256;           // 32 bytes: the server key that came; null: none
};

// The begun lines of the postings that began and never ended, by op.
using UnfinishedPostings = std::vector<journal::Line>;

// Takes the journal's path from g_settings.JournalFile and the plug-in's
// folder into g_module.JournalPath (empty: no journal), and reads FILE.1
// and FILE, when they are the journal's own, for the next op; gives the
// postings that began and never ended.
UnfinishedPostings OpenJournal();

// The final line of each posting that OpenJournal found begun and not
// ended: the begun line's fields, then outcome=in-doubt reason=unfinished.
void FinishUnfinishedOperations(const UnfinishedPostings& unfinished);

// The op of a new card operation: unique and increasing for the journal's
// life.
uint64_t TakeOperationNumber();

// A posting's line written ahead, right before its request is handed to
// the library: outcome=begun, without the fields of the outcome.
void JournalBegun(const OperationRecord& record);

// The operation's final line: time, kind, op, terminal, customer, masked
// card, amount, sequence number, request date and time, server, elapsed
// milliseconds, status, code, outcome, reason, key, message.
void JournalOperation(const OperationRecord& record);

// A start-up line: the time, then "start " and text.
void JournalStartUp(std::string_view text);

}  // namespace velmora
