// Starting, reading and stopping the simulator as a child process.
#include "tools/transaction_server/simulator_process.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "common/module_folder.h"
#include "common/win32_handles.h"

namespace ktn::sim {

// Also clears up after a Start that failed halfway: destroying a thread that is still joinable
// ends the program, and Stop joins it.
SimulatorProcess::~SimulatorProcess() { Stop(); }

bool SimulatorProcess::Start(const std::string& exe, const std::string& extraArgs,
                             std::string& error, int timeoutMs, ControlCommands control) {
  if (!socketsStarted_) {
    WSADATA data;
    socketsStarted_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  platform::UniqueKernelHandle childStdin;
  if (!CreatePipe(childStdin.put(), stdinWrite_.put(), &inheritable, 0)) {
    error = "CreatePipe failed: " + std::to_string(GetLastError());
    return false;
  }
  // The output's pipe: a name of this process's own, one instance, which
  // this process opens for the child at once.
  static std::atomic<unsigned> pipes{0};
  const std::string pipeName = "\\\\.\\pipe\\ktn-simulator-" +
                               std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(++pipes);
  // No security attributes: this read end is not inheritable, so the child gets just the write
  // end.
  stdoutRead_ = platform::FileHandle(CreateNamedPipeA(
      pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 64 * 1024, 0, nullptr));
  platform::UniqueKernelHandle childStdout = platform::FileHandle(
      stdoutRead_ ? CreateFileA(pipeName.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)
                  : INVALID_HANDLE_VALUE);
  readDone_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!childStdout || !readDone_) {
    error = "the output pipe failed: " + std::to_string(GetLastError());
    return false;
  }
  // Only the child's ends are handed down.
  SetHandleInformation(stdinWrite_.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childStdin.get();
  startup.hStdOutput = childStdout.get();
  // Error output goes down the same pipe, so its lines turn up among those NextLine reads.
  startup.hStdError = childStdout.get();
  PROCESS_INFORMATION info{};
  std::string commandLine = "\"" + exe + "\" --port 0 --stop-on-eof " +
                            (control == ControlCommands::kTaken ? "--control " : "") + extraArgs;
  if (!CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    error = "CreateProcess " + exe + " failed: " + std::to_string(GetLastError());
    return false;
  }
  process_.reset(info.hProcess);
  CloseHandle(info.hThread);
  childStdin.reset();
  childStdout.reset();  // the pipe ends when the child's copy closes
  reader_ = std::thread([this] { ReadOutput(); });

  const std::optional<std::string> listening = NextLine("listening on 127.0.0.1:", timeoutMs);
  if (!listening) {
    error = "the simulator did not start:";
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) error += "\n  " + line;
    return false;
  }
  port_ = static_cast<uint16_t>(std::stoul(listening->substr(listening->find(':') + 1)));
  if (const std::size_t at = listening->find(" sha256 "); at != std::string::npos) {
    keySha256_ = listening->substr(at + 8, 64);
  }
  return true;
}

void SimulatorProcess::ReadOutput() {
  std::array<char, 4096> chunk;
  std::string pending;
  for (;;) {
    OVERLAPPED read{};
    read.hEvent = readDone_.get();
    DWORD got = 0;
    bool ok = ReadFile(stdoutRead_.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got,
                       &read) != 0;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      ok = GetOverlappedResult(stdoutRead_.get(), &read, &got, TRUE) != 0;
    }
    // Taken after the read, so NextLine can use the queue while the reader waits for output.
    std::lock_guard lock(mutex_);
    // A failed or empty read is taken as the end of the output. A last line without a line break
    // is still queued, and ended_ is set under the same lock, so NextLine sees both together.
    if (!ok || got == 0) {
      if (!pending.empty()) lines_.push_back(pending);
      ended_ = true;
      WakeAllConditionVariable(&arrived_);
      return;
    }
    pending.append(chunk.data(), got);
    // A chunk can end within a line: from "ab\r\ncd" the line "ab" is queued and "cd" waits in
    // pending for the next read.
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;
         pending.erase(0, eol + 1)) {
      std::string line = pending.substr(0, eol);
      if (line.ends_with('\r')) line.pop_back();
      lines_.push_back(std::move(line));
    }
    WakeAllConditionVariable(&arrived_);
  }
}

std::optional<std::string> SimulatorProcess::NextLine(std::string_view prefix, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::lock_guard lock(mutex_);
  for (;;) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (line.starts_with(prefix)) return line;
    }
    // Tested after the queue is drained, so lines that came before the end are still found.
    if (ended_) return std::nullopt;
    // Rounded up, so a rest of 0.4 ms waits 1 ms instead of counting as run out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait gives up the lock while it sleeps and holds it again on return, timeout included;
    // without that the reader could not queue a line. On a timeout, lines that arrived meanwhile
    // get one more pass.
    if (left.count() <= 0 ||
        !SleepConditionVariableSRW(&arrived_, &mutex_.srw, static_cast<DWORD>(left.count()), 0)) {
      if (lines_.empty()) return std::nullopt;
    }
  }
}

std::string SimulatorProcess::Control(const std::string& command) const {
  platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!s) return {};
  // A key of a new length is made before the answer: 4096 bits can take
  // the platform's provider many seconds on a busy machine.
  const DWORD timeout = 120000;
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  const std::string line = "CTL " + command + "\n";
  if (send(s.get(), line.data(), static_cast<int>(line.size()), 0) !=
      static_cast<int>(line.size())) {
    return {};
  }
  std::string answer;
  std::array<char, 512> chunk;
  // TCP may deliver the line in pieces. A close, an error or a timeout before the line break gives
  // the empty text, and the part received so far is dropped.
  while (answer.find('\n') == std::string::npos) {
    const int got = recv(s.get(), chunk.data(), static_cast<int>(chunk.size()), 0);
    if (got <= 0) return {};
    answer.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return answer.substr(0, answer.find('\n'));
}

DWORD SimulatorProcess::Stop(int timeoutMs) {
  if (process_) {
    // port_ is 0 when Start failed before the port line came; there is nothing to connect to then,
    // and the closed stdin alone asks the child to end.
    if (port_ != 0) Control("quit");
    stdinWrite_.reset();  // and, failing that, the end of its stdin
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 5000);
    }
    // Kept in the member, so a second Stop returns the same code.
    GetExitCodeProcess(process_.get(), &exitCode_);
    process_.reset();
  }
  // After the child's end, not before: ReadOutput returns once the write end is closed, and until
  // then the join would block. The read handle goes after the join because the reader uses it.
  if (reader_.joinable()) reader_.join();
  stdoutRead_.reset();
  if (socketsStarted_) {
    WSACleanup();
    socketsStarted_ = false;
  }
  port_ = 0;
  return exitCode_;
}

std::optional<std::string> LineValue(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(at, end - at);
    // The "=" must follow the key directly, so "sha" does not match "sha256=ab". The size test
    // comes first to keep word[key.size()] in range. "key=" alone gives an empty value, not
    // nullopt.
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == '=') {
      return std::string(word.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

uint16_t FreeLoopbackPort() {
  platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // sin_port is still 0, so bind lets the system pick a port, and getsockname reads it back. The
  // socket closes on return, and the port is not reserved afterwards.
  if (!s || bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::string ProgramFolder() { return common::ModuleFolder(); }

}  // namespace ktn::sim
