// The worker processes of ktn_bench: started with pipes on stdin and
// stdout, asked one transaction at a time.
#include "tools/ktn_bench/worker.h"

#include "common/module_folder.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "tools/ktn_bench/fleet.h"

namespace ktn::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kEndTimeoutMs = 10000;

}  // namespace

Worker::Worker(const std::string& arguments) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  platform::UniqueKernelHandle childInput;
  platform::UniqueKernelHandle childOutput;
  if (!CreatePipe(childInput.put(), input_.put(), &inheritable, 0) ||
      !CreatePipe(output_.put(), childOutput.put(), &inheritable, 0)) {
    return;
  }
  SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput.get();
  startup.hStdOutput = childOutput.get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const std::string program = common::ModuleFolder() + "ktn_bench.exe";
  std::string commandLine = "\"" + program + "\" --worker " + arguments;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return;
  }
  process_.reset(info.hProcess);
  const platform::UniqueKernelHandle thread(info.hThread);
}

Worker::~Worker() {
  input_.reset();  // the worker ends with its stdin
  if (process_ && WaitForSingleObject(process_.get(), kEndTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process_.get(), 99);
  }
}

std::optional<WorkerTime> Worker::Run(std::string_view command) {
  if (!process_) return std::nullopt;
  const std::string line = std::string(command) + "\n";
  DWORD written = 0;
  if (!WriteFile(input_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
      written != line.size()) {
    return std::nullopt;
  }
  // One answer line per command: nothing follows it until the next.
  std::string answer;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(output_.get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') answer += c;
  std::istringstream words(answer);
  std::string word;
  WorkerTime time;
  if (!(words >> word) || word != "ok" ||
      !(words >> time.ms >> time.phases.keyMs >> time.phases.cryptoMs >> time.phases.replyMs)) {
    return std::nullopt;
  }
  return time;
}

// argv: "floors" PORT, or "library" PORT FOLDER.
int RunWorker(int argc, char** argv) {
  uint16_t port = 0;
  const std::string_view kind = argc >= 2 ? argv[0] : "";
  if (argc < 2 || !ParseWhole(argv[1], port) || port == 0 ||
      !((kind == "floors" && argc == 2) || (kind == "library" && argc == 3))) {
    std::fprintf(stderr, "ktn_bench: bad --worker arguments\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return 2;
  platform::UniqueModule library;
  KTNMakeTransactionFn transact = nullptr;
  if (kind == "library") {
    transact = LoadLibraryTransaction(library, argv[2]);
    if (transact == nullptr) {
      std::fprintf(stderr, "ktn_bench: no ktnlink.dll loaded from %s\n", argv[2]);
      return 2;
    }
  }
  const FloorMaterial material = MakeFloorMaterial();
  const TransactionRequest request = BenchRequest();
  std::array<char, 64> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr) {
    std::string_view command(line.data());
    command = command.substr(0, command.find_first_of("\r\n"));
    WorkerTime time;
    bool ok = false;
    const auto start = Clock::now();
    if (command == "library" && transact != nullptr) {
      TransactionResponse response{};
      ok = transact("127.0.0.1", port, &request, &response) == 1;
    } else if ((command == "floor" || command == "verify-only floor") && transact == nullptr) {
      ok = FloorTransaction(port, material,
                            command == "floor" ? FloorContext::kLiteral : FloorContext::kVerifyOnly,
                            time.phases);
    }
    time.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ok) {
      std::printf("ok %.4f %.4f %.4f %.4f\n", time.ms, time.phases.keyMs, time.phases.cryptoMs,
                  time.phases.replyMs);
    } else {
      std::printf("failed\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace ktn::bench
