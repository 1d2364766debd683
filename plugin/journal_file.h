// What a path is to the journal: whether the plug-in can write its journal
// there and, when it cannot, why. The plug-in refuses every posting for any
// of these causes (a posting never goes out without its journal line);
// ktnclient journal PATH reports the same verdict ahead of time.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "plugin/journal_line.h"

namespace velmora {

// Why a journal cannot be written.
enum class JournalFault {
  kNone,
  kPathTooLong,   // FILE.1's path does not fit in MAX_PATH
  kDevicePath,    // \\.\ and the like: a device's namespace
  kDeviceName,    // NUL, CON, AUX, PRN, COM1-9, LPT1-9, CONIN$, CONOUT$, with any extension
  kSettingsFile,  // the plug-in's own Velmora.ini
  kFolderMissing,
  kDirectory,     // a folder of that name
  kDevice,        // opened, but no file on a disk
  kForeign,       // a file that is not the journal's
  kWriteRefused,  // read-only, immutable, no permission
  kInUse,         // another program holds it without sharing it
  kDiskFull,
  kFailed,  // any other error
};

// A word for the journal's reason= field and a sentence for people; both
// NUL-terminated.
std::string_view FaultWord(JournalFault fault);
std::string_view FaultSentence(JournalFault fault);

// What the path alone says: a name that can never be the journal's, or
// kNone.
JournalFault PathFault(std::string_view path);

// What an error of opening, writing or flushing the journal at path means.
JournalFault FaultOfError(const std::string& path, DWORD error);

// How an open file begins (kForeign when it cannot be read). Moves the
// file pointer.
journal::FileStart ReadFileStart(HANDLE file);

// One file's verdict, without writing anything to it.
struct FileCheck {
  bool exists = false;
  JournalFault fault = JournalFault::kNone;
  journal::FileStart start = journal::FileStart::kEmpty;  // when it exists and could be read
};

// ktnclient journal PATH: FILE and FILE.1. FILE is usable when its fault is
// kNone; a FILE.1 with a fault keeps the journal from rotating (it grows).
struct JournalCheck {
  FileCheck file;
  FileCheck rotated;
};
JournalCheck CheckJournal(const std::string& path);

}  // namespace velmora
