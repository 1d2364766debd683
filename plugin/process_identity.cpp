// A process's identity and state, through OpenProcess and GetProcessTimes.
#include "plugin/process_identity.h"

#include <charconv>

#include "common/win32_handles.h"

namespace velmora {
namespace {

// Joins the two 32-bit halves into one count: high 1 and low 5 give 4294967301.
std::optional<uint64_t> CreationTime(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Accepts text only when all of it is one decimal number that fits Number. Empty text, a sign, a
// blank or an overflow fails; "12x" stops at the x and is refused by the test of end.
template <typename Number>
bool ReadNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

ProcessIdentity ThisProcess() {
  return {GetCurrentProcessId(), CreationTime(GetCurrentProcess()).value_or(0)};
}

std::string ProcessText(const ProcessIdentity& process) {
  return std::to_string(process.id) + ':' + std::to_string(process.started);
}

// Splits at the first colon, so "12:34:56" fails: "34:56" is not a number.
std::optional<ProcessIdentity> ParseProcessText(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ProcessIdentity process;
  if (!ReadNumber(text.substr(0, colon), process.id) ||
      !ReadNumber(text.substr(colon + 1), process.started)) {
    return std::nullopt;
  }
  return process;
}

ProcessState StateOf(const ProcessIdentity& process) {
  // GetProcessTimes needs the query right and the wait below needs SYNCHRONIZE.
  const platform::UniqueKernelHandle handle(
      OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, process.id));
  if (!handle) {
    // No process has the id; any other refusal tells nothing.
    return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessState::kEnded
                                                     : ProcessState::kUnknown;
  }
  const std::optional<uint64_t> started = CreationTime(handle.get());
  if (!started) return ProcessState::kUnknown;
  if (*started != process.started) return ProcessState::kEnded;
  // A process that has exited can still be opened while some handle to it is held, so a matching
  // creation time does not prove that it runs. Its handle is signalled once it exits; the zero
  // timeout asks for that without waiting.
  switch (WaitForSingleObject(handle.get(), 0)) {
    case WAIT_OBJECT_0:
      return ProcessState::kEnded;
    case WAIT_TIMEOUT:
      return ProcessState::kRunning;
    default:
      return ProcessState::kUnknown;
  }
}

}  // namespace velmora
