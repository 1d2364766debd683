// The journal's verdict on a path, from its name, its attributes, the
// errors of the file functions and its first line.
#include "plugin/journal_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

#include "common/win32_handles.h"

namespace velmora {
namespace {

// Turns what Windows says about a path into one JournalFault, and each fault into a word and a
// sentence. CheckJournal runs CheckFile on the path and on its ".1" neighbour; CheckFile judges
// the name first, then an existing file by opening it, or a missing one by creating a short-lived
// probe beside it. Errors of these calls pass through FaultOfError, so one error code gets the
// same verdict wherever it arises. The checks write no bytes to the files they judge.
struct FaultRow {
  JournalFault fault;
  std::string_view word;
  std::string_view sentence;
};

// RowOf falls back to the last row, so kFailed must stay at the end; a fault without a row of its
// own is then reported as a failed write.
constexpr FaultRow kFaultRows[] = {
    {JournalFault::kNone, "none", "It can be written."},
    {JournalFault::kPathTooLong, "path-too-long", "Its path is too long."},
    {JournalFault::kDevicePath, "device-path", "Its path is a device's."},
    {JournalFault::kDeviceName, "device-name", "Its name is a device's."},
    {JournalFault::kSettingsFile, "settings-file", "It is the plug-in's settings file."},
    {JournalFault::kFolderMissing, "folder-missing", "Its folder does not exist."},
    {JournalFault::kDirectory, "directory", "It is a folder."},
    {JournalFault::kDevice, "device", "It is a device, not a file."},
    {JournalFault::kForeign, "foreign-file", "The file is not the journal's."},
    {JournalFault::kWriteRefused, "write-refused", "Writing to it is refused."},
    {JournalFault::kInUse, "in-use", "Another program holds it."},
    {JournalFault::kDiskFull, "disk-full", "The disk is full."},
    {JournalFault::kFailed, "write-failed", "It cannot be written."},
};

const FaultRow& RowOf(JournalFault fault) {
  const auto found = std::find_if(std::begin(kFaultRows), std::end(kFaultRows),
                                  [fault](const FaultRow& row) { return row.fault == fault; });
  return found != std::end(kFaultRows) ? *found : kFaultRows[std::size(kFaultRows) - 1];
}

// The names that open a device in every folder, whatever follows a dot.
constexpr std::string_view kDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",   "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$",
};

constexpr std::string_view kSettingsFileName = "Velmora.ini";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
// casts are needed because std::toupper is undefined for negative char values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

// The path's last part, past its folders (and a drive's colon).
std::string_view FileNameOf(std::string_view path) {
  // "C:\logs\j.txt" gives "j.txt" and "C:nul" gives "nul"; a path that ends in a separator gives
  // an empty name.
  const std::size_t last = path.find_last_of("\\/:");
  return last == std::string_view::npos ? path : path.substr(last + 1);
}

// "nul .txt" is cut to "nul ", then to "nul", and matches NUL; "nully.txt" keeps the stem "nully"
// and does not.
bool IsDeviceName(std::string_view name) {
  // The device's name is what comes before the first dot, blanks after it
  // left off.
  std::string_view stem = name.substr(0, name.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  return std::any_of(std::begin(kDeviceNames), std::end(kDeviceNames),
                     [stem](std::string_view device) { return EqualNoCase(stem, device); });
}

// A path whose attributes cannot be read counts as no directory.
bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Shares reading, writing and deletion, so that the check can open a file that other writers hold
// open and does not block their access meanwhile.
platform::UniqueKernelHandle OpenExisting(const std::string& path, DWORD access) {
  return platform::FileHandle(CreateFileA(path.c_str(), access,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// FILE as it is, opened for writing (which changes nothing in it).
FileCheck CheckExisting(const std::string& path) {
  FileCheck check;
  check.exists = true;
  if (IsDirectory(path)) {
    check.fault = JournalFault::kDirectory;
    return check;
  }
  // Write access is asked for only to learn whether it is granted; read access is for
  // ReadFileStart.
  const platform::UniqueKernelHandle file = OpenExisting(path, GENERIC_READ | GENERIC_WRITE);
  if (!file) {
    check.fault = FaultOfError(path, GetLastError());
    return check;
  }
  // Must come before the read below, which could wait for data on a pipe or a serial port.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    check.fault = JournalFault::kDevice;
    return check;
  }
  check.start = ReadFileStart(file.get());
  // Only a foreign start is a fault here. Any other start, the previous release's included, keeps
  // kNone, and the caller tells them apart by check.start.
  if (check.start == journal::FileStart::kForeign) check.fault = JournalFault::kForeign;
  return check;
}

// PathFault comes first so that a device's name is refused before any file function sees it.
FileCheck CheckFile(const std::string& path, bool probeFolder) {
  FileCheck check;
  check.fault = PathFault(path);
  if (check.fault != JournalFault::kNone) return check;
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return CheckExisting(path);
  const DWORD error = GetLastError();
  // ERROR_FILE_NOT_FOUND means that the folder is there and only the name is free. A missing
  // folder gives ERROR_PATH_NOT_FOUND, which FaultOfError turns into kFolderMissing.
  if (error != ERROR_FILE_NOT_FOUND) {
    check.fault = FaultOfError(path, error);
    return check;
  }
  if (!probeFolder) return check;
  // Whether the folder takes a new file: one of a name that the journal
  // never uses, gone again when closed.
  const std::string probe = path + ".probe";
  const platform::UniqueKernelHandle made = platform::FileHandle(
      CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  // A probe name that is already taken says nothing about whether the folder accepts new files, so
  // it is not counted as a fault.
  if (!made && GetLastError() != ERROR_FILE_EXISTS)
    check.fault = FaultOfError(path, GetLastError());
  return check;
}

}  // namespace

std::string_view FaultWord(JournalFault fault) { return RowOf(fault).word; }
std::string_view FaultSentence(JournalFault fault) { return RowOf(fault).sentence; }

// Judges the text alone, without touching the disk. sizeof(".1") is 3 with its NUL, so with
// MAX_PATH at 260 a path of 257 characters passes and one of 258 is refused. An empty path gets
// the same verdict as one too long.
JournalFault PathFault(std::string_view path) {
  // FILE.1's name, its NUL included, must fit.
  if (path.empty() || path.size() + sizeof(".1") > MAX_PATH) {
    return JournalFault::kPathTooLong;
  }
  // Either slash is accepted in each place, so "//./COM1" is caught like "\\.\COM1".
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == '.' &&
      IsSeparator(path[3])) {
    return JournalFault::kDevicePath;
  }
  const std::string_view name = FileNameOf(path);
  if (IsDeviceName(name)) return JournalFault::kDeviceName;
  if (EqualNoCase(name, kSettingsFileName)) return JournalFault::kSettingsFile;
  return JournalFault::kNone;
}

// The path matters only for ERROR_ACCESS_DENIED; the other codes are judged by themselves.
JournalFault FaultOfError(const std::string& path, DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return JournalFault::kFolderMissing;
    case ERROR_ACCESS_DENIED:
      // Windows also denies access when a folder is opened as a file, so the attributes decide
      // which of the two it was.
      return IsDirectory(path) ? JournalFault::kDirectory : JournalFault::kWriteRefused;
    case ERROR_WRITE_PROTECT:
      return JournalFault::kWriteRefused;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return JournalFault::kInUse;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return JournalFault::kDiskFull;
    case ERROR_BAD_FILE_TYPE:
      return JournalFault::kDevice;
    default:
      return JournalFault::kFailed;
  }
}

// Moves the file pointer, so a caller must seek again before its own reads or writes. A file
// shorter than the buffer is no failure: FileStartOf gets just the bytes read, none for an empty
// file. A failed seek or read counts as foreign, which keeps the file from being taken for the
// journal's.
journal::FileStart ReadFileStart(HANDLE file) {
  std::array<char, journal::kFileStartBytes> start{};
  DWORD got = 0;
  if ((SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
       GetLastError() != NO_ERROR) ||
      !ReadFile(file, start.data(), static_cast<DWORD>(start.size()), &got, nullptr)) {
    return journal::FileStart::kForeign;
  }
  return journal::FileStartOf(std::string_view(start.data(), got));
}

JournalCheck CheckJournal(const std::string& path) {
  JournalCheck check;
  check.file = CheckFile(path, true);
  // These faults lie in the path's own text, so the neighbour is not looked at and check.rotated
  // keeps its initial value. After any other fault it is still checked, so that both verdicts can
  // be reported.
  if (check.file.fault == JournalFault::kPathTooLong ||
      check.file.fault == JournalFault::kDevicePath ||
      check.file.fault == JournalFault::kDeviceName) {
    return check;
  }
  // No probe here: both names lie in one folder, and a missing FILE.1 is no fault.
  check.rotated = CheckFile(path + ".1", false);
  return check;
}

}  // namespace velmora
