// The test programs' one way to find the build's programs and DLLs and to
// start a child process with its output captured. Free of the test
// framework: the station programs that the tests start use it too.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/module_folder.h"
#include "common/win32_handles.h"

namespace test_support {

namespace fs = std::filesystem;

// The folder of the running program. Every test program, station program,
// tool and DLL of the build lies in one folder (bin, fixtures/ below it),
// so the folder of whichever of them runs is the binaries' folder.
// Empty when the program's path does not fit MAX_PATH.
inline fs::path BinDir() { return fs::path(common::ModuleFolder()).parent_path(); }

// A part of names (folders, files, desktops) that is this process's own,
// also against the leftovers of processes that ran before it: Wine hands a
// finished process's id to the next one at once. The id and the moment the
// process started.
inline std::string ProcessTag() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const uint64_t started = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(started % 1000000000000ull);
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

// Where a child's standard output and error go.
enum class ChildOutput {
  // A temporary file, read when the child has ended. It is deleted when
  // its last handle closes: a process that the child starts (Wine's
  // desktop process, for one) may inherit the handle and hold it past the
  // child's end, which would keep a pipe from ever ending.
  kFile,
  // A pipe that the owner reads while the child runs (ReadOutput).
  kPipe,
  // Nowhere, and nothing handed down: for a Unix program that Wine starts
  // but cannot wait for.
  kNone,
};

// A child process. With an input pipe, the child's stdin stays open until
// CloseInput or the owner's end, so a child that waits for end of file ends
// with its owner. started() says whether it runs; error() says why not.
class ChildProcess {
 public:
  struct Options {
    fs::path workingDirectory;  // empty: this process's
    ChildOutput output = ChildOutput::kFile;
    bool inputPipe = false;
  };

  ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
               const Options& options) {
    std::string commandLine = QuoteArgument(program.string());
    for (const std::string& argument : arguments) {
      commandLine += ' ';
      commandLine += QuoteArgument(argument);
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    platform::UniqueKernelHandle childInput;
    platform::UniqueKernelHandle childOutput;
    if (options.inputPipe && !CreatePipe(childInput.put(), input_.put(), &inheritable, 0)) {
      error_ = "cannot make the input pipe (error " + std::to_string(GetLastError()) + ")";
      return;
    }
    if (options.output == ChildOutput::kPipe &&
        !CreatePipe(output_.put(), childOutput.put(), &inheritable, 0)) {
      error_ = "cannot make the output pipe (error " + std::to_string(GetLastError()) + ")";
      return;
    }
    if (options.output == ChildOutput::kFile && !OpenOutputFile(childOutput)) return;
    // Only the child's ends are handed down.
    if (input_) SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
    if (output_) SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    const bool handsDown = options.output != ChildOutput::kNone || options.inputPipe;
    if (handsDown) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = childInput.get();
      startup.hStdOutput = childOutput.get();
      startup.hStdError = childOutput.get();
    }
    const std::string directory = options.workingDirectory.string();
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, handsDown,
                        0, nullptr, directory.empty() ? nullptr : directory.c_str(), &startup,
                        &process)) {
      error_ = "cannot start " + commandLine + " (error " + std::to_string(GetLastError()) + ")";
      return;
    }
    process_.reset(process.hProcess);
    CloseHandle(process.hThread);
    processId_ = process.dwProcessId;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return static_cast<bool>(process_); }
  const std::string& error() const { return error_; }
  DWORD processId() const { return processId_; }
  HANDLE process() const { return process_.get(); }

  // With an input pipe: writes text to the child's stdin; false when not all of it went.
  bool WriteInput(std::string_view text) {
    DWORD written = 0;
    return input_ &&
           WriteFile(input_.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                     nullptr) &&
           written == text.size();
  }

  // The child's stdin reaches its end.
  void CloseInput() { input_.reset(); }

  // With an output pipe: reads until the output holds until (or, with an
  // empty one, to its end) and gives all read so far.
  const std::string& ReadOutput(std::string_view until = {}) {
    char chunk[4096];
    DWORD got = 0;
    while (output_ && (until.empty() || text_.find(until) == std::string::npos) &&
           ReadFile(output_.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
      text_.append(chunk, got);
    }
    return text_;
  }

  // With an output pipe, once the child has ended: what is left in the
  // pipe, without waiting for its end, which a process that the child
  // started may hold off for ever (see kFile).
  void ReadAvailable() {
    char chunk[4096];
    DWORD available = 0;
    DWORD got = 0;
    while (
        output_ && PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr) &&
        available > 0 &&
        ReadFile(output_.get(), chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) &&
        got > 0) {
      text_.append(chunk, got);
    }
  }

  // Waits at most timeoutMs for the child to end (then ends it) and gives
  // its exit code and output. A child that never started gives exit code
  // 255 and, as its output, why.
  ProgramResult Finish(DWORD timeoutMs = 120000) {
    ProgramResult result;
    if (!process_) {
      result.exitCode = 255;
      result.output = error_;
      return result;
    }
    if (WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) {
      result.timedOut = true;
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
    GetExitCodeProcess(process_.get(), &result.exitCode);
    if (file_) {
      SetFilePointer(file_.get(), 0, nullptr, FILE_BEGIN);
      char chunk[4096];
      DWORD got = 0;
      while (ReadFile(file_.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
        text_.append(chunk, got);
      }
    } else {
      ReadAvailable();
    }
    result.output = text_;
    return result;
  }

 private:
  bool OpenOutputFile(platform::UniqueKernelHandle& childOutput) {
    static std::atomic<int> counter{0};
    const fs::path file = fs::temp_directory_path() / ("ktn-child-out-" + ProcessTag() + "-" +
                                                       std::to_string(counter++) + ".txt");
    file_ = platform::FileHandle(CreateFileA(file.string().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                                             nullptr));
    if (!file_ || !DuplicateHandle(GetCurrentProcess(), file_.get(), GetCurrentProcess(),
                                   childOutput.put(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      error_ = "cannot make the output file " + file.string() + " (error " +
               std::to_string(GetLastError()) + ")";
      return false;
    }
    return true;
  }

  platform::UniqueKernelHandle process_;
  platform::UniqueKernelHandle input_;   // our end of the child's stdin
  platform::UniqueKernelHandle output_;  // our end of its output pipe
  platform::UniqueKernelHandle file_;    // its output file
  DWORD processId_ = 0;
  std::string error_;
  std::string text_;  // the output read so far
};

}  // namespace test_support
