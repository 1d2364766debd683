// ktnclient reconciled: an operator's record, in the journal itself, of
// what the card system's records showed for postings in doubt.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ktn_client/journal_tally.h"

namespace ktn::client {

// Appends to the journal FILE, under the lock that every writer of it
// takes, one reconcile line per op (journal_tally.h ReconcileLine), all
// stamped with the local time, and prints them. Only when every op is in
// doubt (by its last line over FILE.1 and FILE, reconciled before or not)
// in a FILE that is the journal's own; otherwise nothing is written. Gives
// the exit status: 0 written, 1 FILE could not be opened for writing or
// written, 2 nothing written: an op not in doubt, or FILE (or FILE.1) not
// there, unreadable or not a journal.
int RecordReconciled(const std::string& journal, const std::vector<uint64_t>& ops,
                     Reconciliation result, std::string_view note, std::FILE* out);

}  // namespace ktn::client
