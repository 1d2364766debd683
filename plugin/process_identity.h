// Which process runs a posting, as its begun line names it, and whether
// that process still runs: a load finishes as unfinished only the postings
// of processes that have ended. A process is its id and its creation time
// (ids are used again once a process has ended). Only kernel32 functions
// that Windows XP has.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct ProcessIdentity {
  DWORD id = 0;
  uint64_t started = 0;  // creation time: 100 ns units since 1601 (FILETIME)
  bool operator==(const ProcessIdentity&) const = default;
};

// This process.
ProcessIdentity ThisProcess();

// "PID:START" in decimal, the begun line's process= value, and back.
std::string ProcessText(const ProcessIdentity& process);
std::optional<ProcessIdentity> ParseProcessText(std::string_view text);

enum class ProcessState {
  kRunning,
  kEnded,    // no process has its id, another one has it now, or it has exited
  kUnknown,  // this process may not ask (another user's, a service's): it may run
};

ProcessState StateOf(const ProcessIdentity& process);

}  // namespace velmora
