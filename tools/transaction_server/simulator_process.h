// The transaction server simulator as a child process, for the Win32 tests
// and the benchmark: started on a free loopback port, read line by line,
// given control commands, stopped at the end. Its stdin is a pipe that the
// owner holds, so the simulator also ends when its owner does.
//
// Its output is read by a thread of the owner's that holds the same handles
// from Start to Stop, whatever it reads (the leak test counts the owner's
// handles): a pipe read with overlapped I/O and one event, where a blocking
// read of an anonymous pipe holds a new wait handle while it is pending, and
// the platform's lock and condition variable, where the threads library's
// make an event the first time two threads meet at them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/win32_handles.h"

namespace ktn::sim {

class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;
  ~SimulatorProcess();

  // Whether the simulator takes the control commands that change answers.
  enum class ControlCommands { kTaken, kRefused };

  // Runs exe with "--port 0 --stop-on-eof", "--control" (unless control is
  // kRefused: a test drives its answers through Control below) and
  // extraArgs, and waits at most timeoutMs for the line that names its
  // port. On failure, error says why (with the simulator's own output when
  // it printed any).
  bool Start(const std::string& exe, const std::string& extraArgs, std::string& error,
             int timeoutMs = 30000, ControlCommands control = ControlCommands::kTaken);

  uint16_t port() const { return port_; }
  // The SHA-256 of its default key's blob, 64 lower-case hex digits.
  const std::string& keySha256() const { return keySha256_; }

  // Sends "CTL " + command on a connection of its own and gives the answer
  // line ("OK ..." or "ERR ..."), or the empty text when none came.
  std::string Control(const std::string& command) const;

  // The next output line that starts with prefix; lines before it are
  // dropped. Waits at most timeoutMs; nullopt when none came.
  std::optional<std::string> NextLine(std::string_view prefix, int timeoutMs);

  // Asks the simulator to quit and waits at most timeoutMs for it to end,
  // then ends it by force. Gives its exit code. Safe to call twice.
  DWORD Stop(int timeoutMs = 10000);

 private:
  void ReadOutput();

  platform::UniqueKernelHandle process_;
  platform::UniqueKernelHandle stdinWrite_;
  platform::UniqueKernelHandle stdoutRead_;
  platform::UniqueKernelHandle readDone_;  // the reader's reads end on it
  // std::lock_guard over the platform's lock.
  struct Lock {
    SRWLOCK srw = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }
  };

  std::thread reader_;
  Lock mutex_;
  CONDITION_VARIABLE arrived_ = CONDITION_VARIABLE_INIT;
  std::deque<std::string> lines_;
  bool ended_ = false;
  bool socketsStarted_ = false;
  uint16_t port_ = 0;
  std::string keySha256_;
  DWORD exitCode_ = 0;
};

// The value of key in a line of "key=value" words; nullopt when absent.
std::optional<std::string> LineValue(std::string_view line, std::string_view key);

// A port of 127.0.0.1 that nothing listens on (bound once, then released),
// or 0. The socket layer must be started.
uint16_t FreeLoopbackPort();

// The folder of the running program, with a trailing backslash.
std::string ProgramFolder();

}  // namespace ktn::sim
