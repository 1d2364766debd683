// Support for the plug-in's tests: every case gets a directory of its own
// with copies of the station host, the plug-in and the ktnlink.dll it needs
// (Velmora.ini lies beside the plug-in and is read once per process), runs
// the station host there as a child process and reads what it printed and
// what a fake ktnlink.dll recorded.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/win32_handles.h"

namespace plugin_test {

namespace fs = std::filesystem;

// KTN_BIN_DIR as a Windows path (CTest hands over the Unix one; Wine's Z:
// is the Unix root).
inline fs::path BinDir() {
  const char* dir = std::getenv("KTN_BIN_DIR");
  std::string path = dir != nullptr ? dir : ".";
  if (!path.empty() && path[0] == '/') path.insert(0, "Z:");
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return fs::path(path);
}

inline fs::path FixtureDll(std::string_view name) { return BinDir() / "fixtures" / name; }

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    char base[MAX_PATH] = {};
    GetTempPathA(sizeof base, base);
    path_ = fs::path(base) / ("ktn-plugin-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(counter++) + "-" + std::to_string(GetTickCount()));
    fs::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (std::getenv("KTN_KEEP_TEMP") == nullptr) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void WriteTextFile(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

inline std::string ReadTextFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One argument in the quoting that the C runtime's command-line parser undoes.
inline std::string QuoteArgument(std::string_view argument) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

struct ProgramResult {
  DWORD exitCode = 0;
  bool timedOut = false;
  std::string output;  // standard output and standard error
};

using platform::UniqueKernelHandle;

// A program started in workingDirectory, its standard output and error
// going to a temporary file. The file is deleted when its last handle
// closes: a process that the child starts (Wine's desktop process, for one)
// may inherit the handle and hold it past the child's end.
class ChildProgram {
 public:
  ChildProgram(const fs::path& program, const std::vector<std::string>& arguments,
               const fs::path& workingDirectory) {
    static std::atomic<int> counter{0};
    const fs::path outputFile =
        fs::temp_directory_path() / ("ktn-plugin-out-" + std::to_string(GetCurrentProcessId()) +
                                     "-" + std::to_string(counter++) + ".txt");
    HANDLE file = CreateFileA(outputFile.string().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot create " << outputFile.string() << " (error " << GetLastError()
                    << ")";
      return;
    }
    output_.reset(file);
    platform::UniqueKernelHandle childOutput;
    if (!DuplicateHandle(GetCurrentProcess(), output_.get(), GetCurrentProcess(), childOutput.put(),
                         0, TRUE, DUPLICATE_SAME_ACCESS)) {
      ADD_FAILURE() << "cannot duplicate the output handle (error " << GetLastError() << ")";
      return;
    }
    std::string commandLine = QuoteArgument(program.string());
    for (const std::string& argument : arguments) {
      commandLine += ' ';
      commandLine += QuoteArgument(argument);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = childOutput.get();
    startup.hStdError = childOutput.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, workingDirectory.string().c_str(), &startup, &process)) {
      ADD_FAILURE() << "cannot start " << commandLine << " (error " << GetLastError() << ")";
      return;
    }
    process_.reset(process.hProcess);
    CloseHandle(process.hThread);
    processId_ = process.dwProcessId;
  }

  bool started() const { return static_cast<bool>(process_); }
  DWORD processId() const { return processId_; }

  // Waits at most timeoutMs for the program to end (then ends it) and
  // gives its exit code and output.
  ProgramResult Finish(DWORD timeoutMs = 120000) {
    ProgramResult result;
    if (!process_) return result;
    if (WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) {
      result.timedOut = true;
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
    GetExitCodeProcess(process_.get(), &result.exitCode);
    SetFilePointer(output_.get(), 0, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(output_.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
      result.output.append(chunk, got);
    }
    return result;
  }

 private:
  platform::UniqueKernelHandle output_;
  platform::UniqueKernelHandle process_;
  DWORD processId_ = 0;
};

// Runs program with arguments in workingDirectory and waits for it (at most
// timeoutMs, then it is ended).
inline ProgramResult RunProgram(const fs::path& program, const std::vector<std::string>& arguments,
                                const fs::path& workingDirectory, DWORD timeoutMs = 120000) {
  return ChildProgram(program, arguments, workingDirectory).Finish(timeoutMs);
}

// One line that the station host printed for an export call.
struct StationReport {
  std::string name;  // ReadCardInfo or DoCardTransaction
  int status = -1;
  int balance = 0;
  std::string cardID;
  std::string message;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline std::vector<StationReport> ParseReports(const std::string& output) {
  std::vector<StationReport> reports;
  for (const std::string& line : Lines(output)) {
    if (!line.starts_with("ReadCardInfo ") && !line.starts_with("DoCardTransaction ")) continue;
    StationReport report;
    report.name = line.substr(0, line.find(' '));
    const std::size_t status = line.find(" status=");
    const std::size_t balance = line.find(" balance=");
    const std::size_t card = line.find(" cardID=\"");
    const std::size_t message = line.find("\" message=\"");
    if (status == std::string::npos || balance == std::string::npos || card == std::string::npos ||
        message == std::string::npos) {
      ADD_FAILURE() << "unreadable line: " << line;
      continue;
    }
    report.status = std::atoi(line.c_str() + status + 8);
    report.balance = std::atoi(line.c_str() + balance + 9);
    report.cardID = line.substr(card + 9, message - card - 9);
    const std::size_t textStart = message + 11;
    report.message = line.substr(textStart, line.size() - 1 - textStart);
    reports.push_back(report);
  }
  return reports;
}

inline std::size_t CountLines(const std::string& output, std::string_view prefix) {
  std::size_t count = 0;
  for (const std::string& line : Lines(output)) {
    if (line.starts_with(prefix)) ++count;
  }
  return count;
}

// One line of a fake ktnlink.dll's log: "kind" is attach, init, close or
// make; a make line has every request field by name, plus address and port.
using Call = std::map<std::string, std::string>;

inline std::vector<Call> ReadCalls(const fs::path& directory) {
  std::vector<Call> calls;
  for (const std::string& line : Lines(ReadTextFile(directory / "ktnlink_calls.log"))) {
    if (line.empty()) continue;
    Call call;
    std::size_t start = 0;
    std::size_t tab = line.find('\t');
    call["kind"] = line.substr(0, tab);
    while (tab != std::string::npos) {
      start = tab + 1;
      tab = line.find('\t', start);
      const std::string field = line.substr(start, tab == std::string::npos ? tab : tab - start);
      const std::size_t equals = field.find('=');
      call[field.substr(0, equals)] = field.substr(equals + 1);
    }
    calls.push_back(call);
  }
  return calls;
}

inline std::vector<Call> MakeCalls(const fs::path& directory) {
  std::vector<Call> makes;
  for (Call& call : ReadCalls(directory)) {
    if (call["kind"] == "make") makes.push_back(call);
  }
  return makes;
}

inline std::vector<std::string> CallKinds(const fs::path& directory) {
  std::vector<std::string> kinds;
  for (Call& call : ReadCalls(directory)) kinds.push_back(call["kind"]);
  return kinds;
}

// A station's directory: the station hosts and the plug-in, with the given
// fixture (a file of bin/fixtures, or "real" for the project's ktnlink.dll,
// or "" for none) as ktnlink.dll, and an optional Velmora.ini.
class StationDir {
 public:
  explicit StationDir(std::string_view ktnlink = "fake_ktnlink.dll",
                      std::optional<std::string_view> settings = std::nullopt) {
    for (const char* file : {"station.exe", "station-bare.exe", "Velmora.dll"}) {
      fs::copy_file(BinDir() / file, dir_.path() / file);
    }
    if (ktnlink == "real") {
      fs::copy_file(BinDir() / "ktnlink.dll", dir_.path() / "ktnlink.dll");
    } else if (!ktnlink.empty()) {
      fs::copy_file(FixtureDll(ktnlink), dir_.path() / "ktnlink.dll");
    }
    if (settings) WriteTextFile(dir_.path() / "Velmora.ini", *settings);
  }

  const fs::path& path() const { return dir_.path(); }

  ProgramResult Run(const std::vector<std::string>& arguments,
                    std::string_view program = "station.exe") const {
    return RunProgram(path() / program, arguments, path());
  }

  std::vector<Call> Makes() const { return MakeCalls(path()); }

 private:
  TempDir dir_;
};

// Sets (or, with nullopt, removes) an environment variable of this
// process, which children inherit, and restores it afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    char old[1024] = {};
    const DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    if (length > 0 && length < sizeof old) old_ = std::string(old, length);
    SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() { SetEnvironmentVariableA(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// One value of HKLM\SOFTWARE\Velmora, where an installer provisions the
// station: removed at the start and at the end, and the key too when it was
// created here. Machine-wide state: a test that uses it runs alone
// (RUN_SERIAL).
class ProvisioningValue {
 public:
  explicit ProvisioningValue(std::string name) : name_(std::move(name)) {
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, key_.put(), &disposition),
              ERROR_SUCCESS);
    created_ = disposition == REG_CREATED_NEW_KEY;
    Remove();
  }
  ProvisioningValue(const ProvisioningValue&) = delete;
  ProvisioningValue& operator=(const ProvisioningValue&) = delete;
  ~ProvisioningValue() {
    Remove();
    key_.reset();
    if (created_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora");
  }

  void Set(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(
        RegSetValueExA(key_.get(), name_.c_str(), 0, type, static_cast<const BYTE*>(data), size),
        ERROR_SUCCESS);
  }
  void SetText(const std::string& text) {
    Set(REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  void Remove() { RegDeleteValueA(key_.get(), name_.c_str()); }

 private:
  std::string name_;
  platform::UniqueRegistryKey key_;
  bool created_ = false;
};

// The journal's lines but its header ("# ..."), and one line's words:
// key=value pairs, the time under "time", the operation (or "start") under
// "kind", the message unquoted but still escaped.
inline std::vector<std::string> JournalLines(const fs::path& file) {
  std::vector<std::string> lines;
  for (std::string& line : Lines(ReadTextFile(file))) {
    if (!line.empty() && !line.starts_with("# ")) lines.push_back(std::move(line));
  }
  return lines;
}

using JournalEntry = std::map<std::string, std::string>;

inline JournalEntry ParseJournalLine(const std::string& line) {
  JournalEntry entry;
  if (line.size() < 24) return entry;
  entry["time"] = line.substr(0, 23);
  std::string rest = line.substr(24);
  const std::size_t message = rest.find(" message=\"");
  if (message != std::string::npos) {
    const std::size_t start = message + 10;
    entry["message"] = rest.substr(start, rest.size() - start - (rest.back() == '"' ? 1 : 0));
    rest.resize(message);
  }
  std::istringstream words(rest);
  std::string word;
  words >> word;
  entry["kind"] = word;
  while (words >> word) {
    const std::size_t equals = word.find('=');
    entry[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
  }
  return entry;
}

// The entries of the card operations, start-up lines left out, and the
// postings' begun lines too unless withBegun.
inline std::vector<JournalEntry> OperationEntries(const fs::path& file, bool withBegun = false) {
  std::vector<JournalEntry> entries;
  for (const std::string& line : JournalLines(file)) {
    JournalEntry entry = ParseJournalLine(line);
    if (entry["kind"] == "start" || (!withBegun && entry["outcome"] == "begun")) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace plugin_test
