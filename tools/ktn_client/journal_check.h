// ktnclient journal PATH: whether the plug-in of this release can keep its
// journal at PATH, and why not. Stations whose JournalFile names something
// unusable ran without a journal before 1.3.0 and refuse their postings
// since: this says so ahead of the upgrade.
#pragma once

#include <cstdio>
#include <string>

namespace ktn::client {

// Prints one line for PATH (usable or not, and why) and one for PATH.1 (a
// FILE.1 that cannot be replaced keeps the journal from rotating). Gives
// the exit status: 0 usable, 1 not. Writes nothing to either file.
int ReportJournal(const std::string& path, std::FILE* out);

}  // namespace ktn::client
