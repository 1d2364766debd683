// ktnclient in-doubt: the postings that a station's journal leaves in
// doubt, for reconciliation with the card system's records.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ktn::client {

// Reads the journal files, oldest first, and prints one line per posting
// whose last line (by op) is outcome=in-doubt or outcome=begun (a posting
// cut off in the call: reason=unfinished), then their total. Only a line
// with a final outcome follows the begun line: one torn before it leaves
// the posting begun. Each posting shows op, time, terminal, masked card,
// amount, seq, request-date, request-time, code and reason, then customer
// and message. Gives the exit status: 0 none in doubt, 1 some, 2 a file
// that cannot be read.
int ReportInDoubt(const std::vector<std::string>& oldestFirst, std::FILE* out);

}  // namespace ktn::client
