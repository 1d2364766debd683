// ktnclient's reading of journals: the stations that the paths on its
// command line stand for, and each file's bytes fed to a station's tally.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/ktn_client/in_doubt_report.h"
#include "tools/ktn_client/journal_tally.h"

namespace ktn::client {

// The stations that paths stand for, in their order: each file a journal
// file (GroupStations); each folder its *.log files, each with its .1,
// and any *.log.1 without its .log, by name. A path that is neither a
// file nor a folder, or a folder without a journal, is said on stderr and
// makes the result false; the other paths' stations are still given.
bool StationsOf(const std::vector<std::string>& paths, std::vector<Station>& stations);

// The files read so far, by volume and file index, so that a file named
// twice (in any spelling) is read once.
using FilesRead = std::set<std::pair<DWORD, uint64_t>>;

// Feeds the station's files to tally, FILE.1 first (one that does not
// exist is empty), each once across calls. A file that cannot be read
// (missing, not a file on a disk, a read that fails) is said on stderr and
// makes the result false; the other is read all the same.
bool ReadStation(const Station& station, JournalTally& tally, FilesRead& read);

}  // namespace ktn::client
