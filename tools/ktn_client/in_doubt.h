// ktnclient in-doubt: the postings that stations' journals leave in doubt
// and no operator has reconciled, for reconciliation with the card
// system's records.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ktn::client {

// Reads the journals that paths stand for (journal files, or folders of
// them: tools/ktn_client/journal_files.h) and prints one line per posting
// whose last line (by op, over FILE.1 and FILE) is outcome=in-doubt or
// outcome=begun (one cut off in the call: reason=unfinished) and that no
// reconcile line records, then their total (in_doubt_report.h). Each line
// shows op, time, terminal, masked card, amount, seq, request-date,
// request-time, code, reason, server, customer, ambiguous and message;
// when the report covers several stations, each line begins with its
// station. With csv, the same rows as CSV after a header row, and the
// total on stderr. Gives the exit status: 0 none in doubt, 1 some, 2 a
// file or folder that cannot be read (the others are still reported).
int ReportInDoubt(const std::vector<std::string>& paths, bool csv, std::FILE* out);

}  // namespace ktn::client
