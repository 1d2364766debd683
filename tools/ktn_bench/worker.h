// ktn_bench --worker: contenders of the benchmark that need a process of
// their own. Once ktnlink.dll has made a transaction, its process keeps
// the provider's module loaded (ktnlink/provider_module.h); a floor that
// pays the provider's reload, or another build of the library that does,
// is measured in a process that holds nothing.
//
//   ktn_bench --worker floors PORT           the floor and the verify-only floor
//   ktn_bench --worker library PORT FOLDER   FOLDER's ktnlink.dll
//
// The worker reads one command a line on stdin ("floor", "verify-only
// floor" or "library"), makes that transaction against 127.0.0.1:PORT and
// answers one line on stdout: "ok MS KEY_MS CRYPTO_MS REPLY_MS" (a floor's
// phases; zero for the library) or "failed". It ends with its stdin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/win32_handles.h"
#include "tools/ktn_bench/floor.h"

namespace ktn::bench {

struct WorkerTime {
  double ms = 0;
  FloorPhases phases;
};

// A worker process, this program run with --worker and arguments.
class Worker {
 public:
  explicit Worker(const std::string& arguments);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Ends its stdin and waits for it to end.
  ~Worker();

  bool started() const { return static_cast<bool>(process_); }

  // One transaction of command's kind: its times, or nullopt when it
  // failed or the worker is gone.
  std::optional<WorkerTime> Run(std::string_view command);

 private:
  platform::UniqueKernelHandle process_;
  platform::UniqueKernelHandle input_;
  platform::UniqueKernelHandle output_;
};

// The body of a worker: argv holds the words after --worker.
int RunWorker(int argc, char** argv);

}  // namespace ktn::bench
