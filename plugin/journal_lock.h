// The lock that every writer of a journal takes: the plug-in in each
// process that loads it, and ktnclient when it records a reconciliation.
// It is an exclusive LockFileEx on one fixed byte far past any journal's
// end, on the journal file itself, so it holds across processes, logon
// sessions and a journal on a share, whatever spelling of the path each
// writer uses. Reading the file's lines is never blocked by it.
#pragma once

#include <windows.h>

#include <string>

#include "common/unique_handle.h"

namespace velmora {

// The file handle that holds the lock: unlocked, then closed.
struct UnlockAndClose {
  void operator()(HANDLE file) const noexcept;
};

// Opens the journal FILE by path for appending, takes the lock every writer takes, and makes
// sure the handle is still FILE (a rotation by another process may have renamed it to
// FILE.1 while this one waited: then it reopens). Empty (no handle) when FILE cannot be opened.
class LockedJournal {
 public:
  LockedJournal() = default;
  // Read and write access, every sharing mode; the file pointer where the
  // open left it (its start).
  HANDLE file() const { return file_.get(); }
  explicit operator bool() const { return static_cast<bool>(file_); }
  // Empty: GetLastError()'s value when FILE could not be opened or locked
  // (ERROR_BAD_FILE_TYPE: FILE is no file on a disk, but a device or a pipe).
  DWORD error() const { return error_; }

 private:
  friend LockedJournal LockJournal(const std::string& path);
  platform::UniqueHandle<HANDLE, UnlockAndClose, nullptr> file_;
  DWORD error_ = NO_ERROR;
};

// Waits as long as another writer holds the lock. Held until the object goes.
LockedJournal LockJournal(const std::string& path);

// Whether two open handles are the same file: the volume and the file
// index that GetFileInformationByHandle gives.
bool SameFile(HANDLE a, HANDLE b);

}  // namespace velmora
