// The station's journal: one line per card operation, a line written ahead
// for each posting, and a few at start-up, appended to the file that
// Velmora.ini's JournalFile names (relative: to the plug-in's folder), so
// that the operator can tell afterwards which postings may have reached the
// card system. It never holds a full card ID or key material, and every
// byte that it writes is printable ASCII.
//
// No line, no posting: with a journal configured, a posting goes to the
// library only once its begun line is written whole and flushed; when the
// journal cannot be written (plugin/journal_file.h says why), the posting
// is refused. A balance query moves no money: it runs either way, and its
// line is written where it can be.
//
// Several processes may write one journal at once (the station program,
// station.exe, the configuration dialog's test panel in another process):
// each line is appended whole under the journal lock (plugin/journal_lock.h),
// each op is one more than the largest in FILE and FILE.1 at that moment,
// and a load finishes as unfinished only the postings whose process has
// ended.
//
// The lines are plugin/journal_line.h's. The journal writes only its own
// files: each starts with the line kJournalHeader; the previous release's
// journal (and its FILE.1) is made one at the first load
// (plugin/journal_adoption.h); any other file is never written, moved or
// replaced.
//
// Bounded: a file past kJournalLimit bytes is renamed to FILE.1 (replacing
// an older one) before the next line, which starts a new file. Every
// posting of the old FILE.1 still open (begun, or in doubt and not
// reconciled) is carried into the new file first, so that a posting in
// doubt stays in the two files until it is reconciled. A FILE.1 that cannot
// be replaced keeps the journal growing; its start lines then say
// rotation=blocked.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ktnlink/interface.h"
#include "plugin/journal_file.h"
#include "plugin/journal_line.h"
#include "plugin/journal_scan.h"

namespace velmora {

inline constexpr uint64_t kJournalLimit = 1024 * 1024;

// Which card operation a line is for: the two exports (kBalance, kPost),
// and the configuration dialog's two tests (kTestBalance, kTestPost).
using CardOperation = journal::LineKind;
using journal::IsPosting;

// What one card operation did, as its lines record it.
struct OperationRecord {
  CardOperation operation;
  uint64_t op;                        // JournalBegun's; 0: none yet, the final line takes one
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

// Where the journal's files were read up to, by file: the volume and file
// index that name the file, and the offset after its last line read.
struct JournalFileMark {
  bool known = false;
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  uint64_t offset = 0;
};

// The journal's state in this process (g_module.Journal).
struct JournalState {
  std::string path;  // empty: no journal configured
  // A path that can never be the journal's (a device's name, ...): every
  // posting is refused without the file being touched.
  JournalFault pathFault = JournalFault::kNone;
  journal::JournalScan scan;
  std::array<JournalFileMark, 2> marks;  // by journal::Part
  bool rotationBlocked = false;
  // Postings refused since the journal was last written, and why.
  unsigned refusedPostings = 0;
  JournalFault refusedFor = JournalFault::kNone;
  std::string refusedSince;  // the first refusal's time stamp
};

// Takes the journal's path from g_settings.JournalFile and the plug-in's
// folder (an unresolvable one refuses postings), makes the previous
// release's FILE.1 and FILE the journal's, and reads both.
void OpenJournal();

// Ends each posting that is begun and whose process has ended (one that
// may still run, or whose state cannot be told, stays begun): its begun
// line's fields, then outcome=in-doubt reason=unfinished.
void FinishUnfinishedOperations();

// A posting's line written ahead, right before its request is handed to
// the library: outcome=begun and the process, without the fields of the
// outcome. Gives its op, or why it could not be written (and nothing must
// reach the library). Without a journal: op 0 and kNone.
struct JournalWrite {
  uint64_t op = 0;
  JournalFault fault = JournalFault::kNone;
  explicit operator bool() const { return fault == JournalFault::kNone; }
};
JournalWrite JournalBegun(const OperationRecord& record);

// The plug-in's failure for a posting that the journal refused: the
// message "Journal cannot be written." and why (the line's reason is
// FaultWord(fault)).
void SetJournalFailure(TransactionResponse& response, JournalFault fault);

// The operation's final line: time, kind, op, terminal, customer, masked
// card, amount, sequence number, request date and time, server, elapsed
// milliseconds, status, code, outcome, reason, key, message. Written where
// it can be.
void JournalOperation(const OperationRecord& record);

// A start-up line: the time, then "start " and text.
void JournalStartUp(std::string_view text);

}  // namespace velmora
