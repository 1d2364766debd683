// The previous release's journal made this release's: its header first,
// then every old line byte for byte. The file is rewritten in place under
// the journal lock, so that every writer keeps the file it has open; a
// whole copy beside it (FILE.adopted) stands until the rewrite is done and
// on disk, and the header goes in last, so that a rewrite cut off (a power
// cut, a kill) leaves a file that no writer takes as the journal's and
// that the next one completes from the copy.
#pragma once

#include <windows.h>

#include <string>

namespace velmora {

// file: path, open for reading and writing, under the journal lock, and of
// the previous release (journal::FileStart::kPreviousRelease). False when
// it could not be done; the file then stays as it was or is completed
// later from its copy.
bool AdoptPreviousRelease(HANDLE file, const std::string& path);

// An adoption of path cut off: when its copy is there, file (not yet the
// journal's) gets the copy's bytes and the copy goes. True when it did.
bool CompleteAdoption(HANDLE file, const std::string& path);

// A copy that an adoption left after it was done (file is the journal's).
void DropAdoptionCopy(const std::string& path);

}  // namespace velmora
