// Adoption in place, with its copy.
#include "plugin/journal_adoption.h"

#include <string_view>

#include "common/win32_handles.h"
#include "plugin/journal_line.h"

namespace velmora {
namespace {

// Puts a header in front of a file's existing bytes in place, with a second file beside it as the
// means of recovery. AdoptPreviousRelease reads the old bytes, writes header and bytes to the
// copy, renames the copy, and only then touches the file itself. CompleteAdoption replays that
// copy over the file after a run that stopped in between. The rename is what marks a copy as
// whole, so the writing name is never read back.
constexpr char kWritingSuffix[] = ".adopting";  // the copy while it is written
constexpr char kCopySuffix[] = ".adopted";      // the whole copy

// Flushes before it returns, so that two calls in a row reach the disk in that order. An offset
// whose low half is 0xFFFFFFFF makes SetFilePointer return the same value as a failure, hence the
// look at GetLastError.
bool WriteAt(HANDLE file, uint64_t offset, std::string_view bytes) {
  LONG high = static_cast<LONG>(offset >> 32);
  if (SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return false;
  }
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size() && FlushFileBuffers(file);
}

// The whole file, from its start.
bool ReadAll(HANDLE file, std::string& bytes) {
  bytes.clear();
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return false;
  }
  char chunk[64 * 1024];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
    if (got == 0) return true;
    bytes.append(chunk, got);
  }
  return false;
}

platform::UniqueKernelHandle OpenCopy(const std::string& path, DWORD access, DWORD disposition) {
  return platform::FileHandle(CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr,
                                          disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string Header() {
  return std::string(journal::kJournalHeader) + std::string(journal::kLineEnd);
}

}  // namespace

bool AdoptPreviousRelease(HANDLE file, const std::string& path) {
  std::string old;
  if (!ReadAll(file, old)) return false;
  const std::string header = Header();
  {
    const std::string writing = path + kWritingSuffix;
    // CREATE_ALWAYS empties what an interrupted attempt left under this name.
    const platform::UniqueKernelHandle copy = OpenCopy(writing, GENERIC_WRITE, CREATE_ALWAYS);
    if (!copy || !WriteAt(copy.get(), 0, header) || !WriteAt(copy.get(), header.size(), old)) {
      return false;
    }
  }
  // The block above has closed the copy by now; its handle does not share deletion, so the rename
  // would fail while it was open.
  if (!MoveFileExA((path + kWritingSuffix).c_str(), (path + kCopySuffix).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return false;
  }
  // The old lines one header further on, then the header over the start.
  if (!WriteAt(file, header.size(), old) || !WriteAt(file, 0, header)) return false;
  DeleteFileA((path + kCopySuffix).c_str());
  return true;
}

bool CompleteAdoption(HANDLE file, const std::string& path) {
  const std::string copyPath = path + kCopySuffix;
  std::string bytes;
  {
    const platform::UniqueKernelHandle copy = OpenCopy(copyPath, GENERIC_READ, OPEN_EXISTING);
    if (!copy || !ReadAll(copy.get(), bytes) || !bytes.starts_with(Header())) return false;
  }
  // WriteAt leaves the file pointer just past the bytes, and SetEndOfFile cuts there, so nothing
  // of a longer file remains. On failure the copy stays for another try.
  if (!WriteAt(file, 0, bytes) || !SetEndOfFile(file) || !FlushFileBuffers(file)) return false;
  DeleteFileA(copyPath.c_str());
  return true;
}

void DropAdoptionCopy(const std::string& path) { DeleteFileA((path + kCopySuffix).c_str()); }

}  // namespace velmora
