// The journal lock: open, lock, and check that the locked file is still
// the one the path names. Only kernel32 functions that Windows XP has.
#include "plugin/journal_lock.h"

#include "common/win32_handles.h"

namespace velmora {
namespace {

// The locked byte: 2^62, beyond the end of any journal (and below every
// file system's largest offset), so that no read or write of a line ever
// touches it.
constexpr DWORD kLockOffsetLow = 0;
constexpr DWORD kLockOffsetHigh = 0x40000000;

// A rotation in another process between this one's open and its lock
// makes one more round; more rounds than this, one after another, is a
// file that some program keeps replacing.
constexpr int kMostRounds = 64;

OVERLAPPED LockRange() {
  OVERLAPPED range{};
  range.Offset = kLockOffsetLow;
  range.OffsetHigh = kLockOffsetHigh;
  return range;
}

platform::UniqueKernelHandle OpenJournalFile(const std::string& path, DWORD access,
                                             DWORD disposition) {
  return platform::FileHandle(CreateFileA(path.c_str(), access,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

void UnlockAndClose::operator()(HANDLE file) const noexcept {
  OVERLAPPED range = LockRange();
  UnlockFileEx(file, 0, 1, 0, &range);
  CloseHandle(file);
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

LockedJournal LockJournal(const std::string& path) {
  LockedJournal locked;
  for (int round = 0; round < kMostRounds; ++round) {
    platform::UniqueKernelHandle file =
        OpenJournalFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!file) {
      locked.error_ = GetLastError();
      return locked;
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      locked.error_ = ERROR_BAD_FILE_TYPE;
      return locked;
    }
    OVERLAPPED range = LockRange();
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) {
      locked.error_ = GetLastError();
      return locked;
    }
    locked.file_.reset(file.release());
    // Still FILE: the path opens the same file now that no other writer
    // can move it.
    const platform::UniqueKernelHandle named =
        OpenJournalFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
    if (named && SameFile(named.get(), locked.file())) return locked;
    locked.file_.reset();
  }
  locked.error_ = ERROR_SHARING_VIOLATION;
  return locked;
}

}  // namespace velmora
