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
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/win32_handles.h"
#include "test_programs.h"

namespace plugin_test {

namespace fs = std::filesystem;

using test_support::BinDir;

inline fs::path FixtureDll(std::string_view name) { return BinDir() / "fixtures" / name; }

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    char base[MAX_PATH] = {};
    GetTempPathA(sizeof base, base);
    path_ = fs::path(base) /
            ("ktn-plugin-" + test_support::ProcessTag() + "-" + std::to_string(counter++));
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

using platform::UniqueKernelHandle;
using test_support::ProgramResult;

// A program started in workingDirectory, its standard output and error
// captured; one that cannot start fails the test.
class ChildProgram : public test_support::ChildProcess {
 public:
  ChildProgram(const fs::path& program, const std::vector<std::string>& arguments,
               const fs::path& workingDirectory)
      : ChildProcess(program, arguments, {workingDirectory}) {
    if (!started()) ADD_FAILURE() << error();
  }
};

// A process as a posting's begun line names it (process=PID:START, START
// its creation time in 100 ns units since 1601).
inline std::string ProcessText(const test_support::ChildProcess& child) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(child.process(), &created, &exited, &kernel, &user)) {
    ADD_FAILURE() << "no times for process " << child.processId();
  }
  const uint64_t started =
      (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(child.processId()) + ':' + std::to_string(started);
}

// Runs program with arguments in workingDirectory and waits for it (at most
// timeoutMs, then it is ended).
inline ProgramResult RunProgram(const fs::path& program, const std::vector<std::string>& arguments,
                                const fs::path& workingDirectory, DWORD timeoutMs = 120000) {
  return ChildProgram(program, arguments, workingDirectory).Finish(timeoutMs);
}

// ktnclient of the build, run from its folder.
inline ProgramResult RunKtnclient(const std::vector<std::string>& arguments) {
  return RunProgram(BinDir() / "ktnclient.exe", arguments, BinDir(), 60000);
}

// A process that has ended, as a begun line names it: a station host
// that had nothing to do.
inline std::string EndedProcessText() {
  ChildProgram child(BinDir() / "station.exe", {}, BinDir());
  child.Finish();
  return ProcessText(child);
}

// A card operation that the fake library (fixtures/fake_ktnlink.cpp) holds
// inside the call until released, by a pair of events named after it.
class HeldPosting {
 public:
  HeldPosting() : name_(UniqueName()) {
    held_.reset(CreateEventA(nullptr, TRUE, FALSE, ("ktn-fake-held-" + name_).c_str()));
    release_.reset(CreateEventA(nullptr, TRUE, FALSE, ("ktn-fake-release-" + name_).c_str()));
  }
  HeldPosting(const HeldPosting&) = delete;
  HeldPosting& operator=(const HeldPosting&) = delete;
  ~HeldPosting() { Release(); }
  std::string card() const { return "HOLD-" + name_; }
  // Until the posting is inside the call (false: the station ended first).
  bool WaitHeld(const ChildProgram& station) const {
    const HANDLE either[] = {held_.get(), station.process()};
    return WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0;
  }
  void Release() const { SetEvent(release_.get()); }

 private:
  static std::string UniqueName() {
    static std::atomic<int> counter{0};
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  }
  std::string name_;
  UniqueKernelHandle held_;
  UniqueKernelHandle release_;
};

// One line that the station host printed for an export call.
struct StationReport {
  std::string name;  // ReadCardInfo or DoCardTransaction
  int status = -1;
  int balance = 0;
  std::string cardID;
  std::string message;
};

// What a report says to the station program, compared as one.
struct Outcome {
  int status = -1;
  int balance = 0;
  std::string message;
  bool operator==(const Outcome&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "status=" << o.status << " balance=" << o.balance << " message=\"" << o.message
               << '"';
  }
};

inline Outcome OutcomeOf(const StationReport& report) {
  return {report.status, report.balance, report.message};
}

// A failure as both exports report it: status 99, balance 0.
inline Outcome Failed(std::string message) { return {99, 0, std::move(message)}; }

// Whether every report says expected.
inline ::testing::AssertionResult AllSay(const std::vector<StationReport>& reports,
                                         const Outcome& expected) {
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (OutcomeOf(reports[i]) != expected) {
      return ::testing::AssertionFailure()
             << "report " << i << ": " << OutcomeOf(reports[i]) << ", not " << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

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

// A line's fields by name: a fake library's call or a journal entry.
using Fields = std::map<std::string, std::string>;

// One line of a fake ktnlink.dll's log: "kind" is attach, init, close or
// make; a make line has every request field by name, plus address and port.
using Call = Fields;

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

// Whether fields holds each of expected with its value (others aside).
inline ::testing::AssertionResult Has(const Fields& fields, const Fields& expected) {
  for (const auto& [name, value] : expected) {
    const auto found = fields.find(name);
    if (found == fields.end()) return ::testing::AssertionFailure() << name << " absent";
    if (found->second != value) {
      return ::testing::AssertionFailure()
             << name << "=" << found->second << ", not " << name << "=" << value;
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether each of lines holds each of expected with its value.
inline ::testing::AssertionResult AllHave(const std::vector<Fields>& lines,
                                          const Fields& expected) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto result = Has(lines[i], expected); !result) {
      return ::testing::AssertionFailure() << "line " << i << ": " << result.message();
    }
  }
  return ::testing::AssertionSuccess();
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

// The station host of a StationDir kept loaded across its commands: the
// arguments separate steps with "wait", at each of which the test changes
// what it likes (the registry, Velmora.ini, the server) and lets the host
// go on; the plug-in stays loaded in the one process throughout.
class LoadedStation {
 public:
  LoadedStation(const StationDir& station, const std::vector<std::string>& arguments)
      : child_(station.path() / "station.exe", arguments,
               {station.path(), test_support::ChildOutput::kPipe, true}) {
    if (!child_.started()) ADD_FAILURE() << child_.error();
  }
  LoadedStation(const LoadedStation&) = delete;
  LoadedStation& operator=(const LoadedStation&) = delete;
  ~LoadedStation() { Finish(); }

  // Reads the host's output until it stops at wait number (from 1); false
  // when it ended first.
  bool ReachWait(int number) {
    const std::string marker = "wait " + std::to_string(number) + "\r\n";
    return child_.ReadOutput(marker).find(marker) != std::string::npos;
  }
  // Lets the host go on past the wait it stopped at.
  bool Continue() { return child_.WriteInput("\n"); }
  // Lets it run to its end (every later wait passes at once); all it
  // printed.
  ProgramResult Finish() {
    child_.CloseInput();
    return child_.Finish();
  }

 private:
  test_support::ChildProcess child_;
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

using JournalEntry = Fields;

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
