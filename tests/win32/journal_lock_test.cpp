// The journal lock: one writer at a time, across handles (and so across
// processes), the locked handle always the file that the path names when
// the lock is had, even when another writer renamed it meanwhile, and
// nothing at all for a path that is no file on a disk.
#include <gtest/gtest.h>

#include <future>

#include "plugin/journal_lock.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;
using velmora::LockedJournal;
using velmora::LockJournal;
using velmora::SameFile;

UniqueKernelHandle OpenNamed(const fs::path& file) {
  return platform::FileHandle(CreateFileA(file.string().c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Whether another handle of file could take the lock now, without waiting.
bool LockIsFree(const fs::path& file) {
  const UniqueKernelHandle other = platform::FileHandle(CreateFileA(
      file.string().c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!other) return false;
  OVERLAPPED range{};
  range.OffsetHigh = 0x40000000;
  if (!LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &range)) {
    return false;
  }
  UnlockFileEx(other.get(), 0, 1, 0, &range);
  return true;
}

TEST(JournalLock, OneWriterAtATimeAndReadersNeverBlocked) {
  const TempDir dir;
  const fs::path file = dir.path() / "journal.log";
  {
    const LockedJournal first = LockJournal(file.string());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::exists(file));  // made when missing
    EXPECT_FALSE(LockIsFree(file));
    // The lines stay readable and writable by the holder.
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(first.file(), "line\r\n", 6, &written, nullptr));
    EXPECT_EQ(ReadTextFile(file), "line\r\n");
  }
  EXPECT_TRUE(LockIsFree(file));
}

// A writer that waits while the holder renames FILE to FILE.1 and makes a
// new FILE gets the new FILE, whichever it had opened.
TEST(JournalLock, WaiterEndsOnTheFileThePathNamesAfterARotation) {
  const TempDir dir;
  const fs::path file = dir.path() / "journal.log";
  const fs::path rotated = dir.path() / "journal.log.1";
  std::future<LockedJournal> waiter;
  {
    const LockedJournal holder = LockJournal(file.string());
    ASSERT_TRUE(holder);
    waiter = std::async(std::launch::async, [&] { return LockJournal(file.string()); });
    ASSERT_TRUE(MoveFileExA(file.string().c_str(), rotated.string().c_str(), 0));
    WriteTextFile(file, "new\r\n");
  }
  const LockedJournal got = waiter.get();
  ASSERT_TRUE(got) << got.error();
  const UniqueKernelHandle named = OpenNamed(file);
  ASSERT_TRUE(named);
  EXPECT_TRUE(SameFile(got.file(), named.get()));
  EXPECT_FALSE(SameFile(got.file(), OpenNamed(rotated).get()));
}

TEST(JournalLock, NothingForAMissingFolderOrADevice) {
  const TempDir dir;
  const LockedJournal missing = LockJournal((dir.path() / "missing" / "journal.log").string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  const LockedJournal device = LockJournal("NUL");
  EXPECT_FALSE(device);
  EXPECT_EQ(device.error(), static_cast<DWORD>(ERROR_BAD_FILE_TYPE));
}

}  // namespace
