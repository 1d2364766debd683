// Journal files and folders read with kernel32 calls that Windows XP has.
#include "tools/ktn_client/journal_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "common/printable_text.h"
#include "common/win32_handles.h"

namespace ktn::client {
namespace {

void SayCannotRead(const std::string& path, DWORD error, const char* why = "") {
  std::fprintf(stderr, "ktnclient: cannot read %s (%lu)%s\n", common::PrintableText(path).c_str(),
               static_cast<unsigned long>(error), why);
}

// The journal files of a folder, by name: FILE and FILE.1 of every FILE,
// and each FILE.1 that has no FILE. False: the folder cannot be listed.
bool FolderJournals(const std::string& folder, std::vector<std::string>& files) {
  const std::string prefix =
      folder.ends_with('\\') || folder.ends_with('/') ? folder : folder + '\\';
  WIN32_FIND_DATAA entry{};
  const platform::UniqueFind search =
      platform::FindHandle(FindFirstFileA((prefix + '*').c_str(), &entry));
  if (!search) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;  // nothing in it
    SayCannotRead(folder, error);
    return false;
  }
  std::vector<std::string> names;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names.emplace_back(entry.cFileName);  // NUL-terminated within MAX_PATH
    }
  } while (FindNextFileA(search.get(), &entry));
  const std::vector<std::string> journals = FolderJournalFiles(prefix, std::move(names));
  files.insert(files.end(), journals.begin(), journals.end());
  return true;
}

enum class Read { kRead, kMissing, kFailed };

Read ReadFileInto(const std::string& path, JournalTally& tally, FilesRead& read) {
  const platform::UniqueKernelHandle in = platform::FileHandle(CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Read::kMissing;
    SayCannotRead(path, error);
    return Read::kFailed;
  }
  // A device (CON, a pipe) would be read from, perhaps for ever.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(in.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(in.get(), &info)) {
    SayCannotRead(path, GetLastError(), ": not a file on a disk");
    return Read::kFailed;
  }
  const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  if (!read.emplace(info.dwVolumeSerialNumber, index).second) return Read::kRead;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      SayCannotRead(path, GetLastError());
      return Read::kFailed;
    }
    if (got == 0) break;
    tally.Feed(std::string_view(chunk.data(), got));
  }
  tally.EndFile();
  return Read::kRead;
}

}  // namespace

bool StationsOf(const std::vector<std::string>& paths, std::vector<Station>& stations) {
  bool all = true;
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      files.push_back(path);  // read, or said to be unreadable, as a file
      continue;
    }
    const std::size_t before = files.size();
    if (!FolderJournals(path, files)) {
      all = false;
    } else if (files.size() == before) {
      std::fprintf(stderr, "ktnclient: no journal (*.log) in %s\n",
                   common::PrintableText(path).c_str());
      all = false;
    }
  }
  stations = GroupStations(files);
  return all;
}

bool ReadStation(const Station& station, JournalTally& tally, FilesRead& read) {
  // What can be read is read: FILE after a FILE.1 that could not be.
  const bool rotatedRead =
      !station.withRotated || ReadFileInto(RotatedName(station.file), tally, read) != Read::kFailed;
  const Read current = ReadFileInto(station.file, tally, read);
  if (current == Read::kMissing) SayCannotRead(station.file, ERROR_FILE_NOT_FOUND);
  return rotatedRead && current == Read::kRead;
}

}  // namespace ktn::client
