// The station's side of the secrets test: one balance query through
// ktnlink.dll, then it tells where the library and the heaps lie and waits,
// so that the test reads this process's memory as an attacker with a memory
// dump would. The card ID lives only in this program's constant data and
// in what the library makes of it.
//
//   exchange_secrets_client PORT [FOLDER]
//
// FOLDER, beside this program, holds the ktnlink.dll to load ("testlimits"
// for the library's test build); without it, the one beside this program.
//
// Output, one item a line: "result R CODE", "module BASE", then "range
// START SIZE" for every region and block of every heap, "marker START" for
// a heap block holding kHeapMarker (the test's proof that it reads the
// heaps), and "end". Then it waits for its stdin to close.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/win32_handles.h"
#include "ktnlink/interface.h"
#include "tests/win32/test_programs.h"
#include "tools/sample_request.h"

namespace {

constexpr char kHeapMarker[] = "secrets-test heap marker 0123456789";

void PrintHeapRanges() {
  std::vector<HANDLE> heaps(256);
  const DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  heaps.resize(count < heaps.size() ? count : heaps.size());
  // The lines are gathered first: printing allocates from the heaps.
  std::vector<std::pair<uintptr_t, std::size_t>> ranges;
  ranges.reserve(1 << 16);
  for (const HANDLE heap : heaps) {
    if (!HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry) && ranges.size() < ranges.capacity()) {
      if ((entry.wFlags & PROCESS_HEAP_REGION) != 0) {
        ranges.emplace_back(reinterpret_cast<uintptr_t>(entry.lpData),
                            entry.Region.dwCommittedSize);
      } else if (entry.lpData != nullptr && entry.cbData > 0) {
        ranges.emplace_back(reinterpret_cast<uintptr_t>(entry.lpData), entry.cbData);
      }
    }
    HeapUnlock(heap);
  }
  for (const auto& [start, size] : ranges) {
    std::printf("range %lx %lx\n", static_cast<unsigned long>(start),
                static_cast<unsigned long>(size));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: exchange_secrets_client PORT [FOLDER]\n");
    return 2;
  }
  const std::filesystem::path folder =
      argc == 3 ? test_support::BinDir() / argv[2] : test_support::BinDir();
  const platform::UniqueModule library(LoadLibraryA((folder / "ktnlink.dll").string().c_str()));
  const auto init = platform::FindExport<KTNTranInitFn>(library.get(), "KTNTranInit");
  const auto transact =
      platform::FindExport<KTNMakeTransactionFn>(library.get(), "KTNMakeTransaction");
  if (init == nullptr || transact == nullptr || init() != 1) {
    std::printf("result no-library 0\nend\n");
    return 1;
  }

  static const char kCard[] = "6036001234567890";
  const TransactionRequest request = ktn::sample::CardRequest(kCard);
  TransactionResponse response{};
  const uint8_t result = transact("127.0.0.1", std::atoi(argv[1]), &request, &response);

  char* marker = static_cast<char*>(std::malloc(sizeof kHeapMarker));
  std::memcpy(marker, kHeapMarker, sizeof kHeapMarker);
  std::printf("result %u %ld\n", result, static_cast<long>(response.resultCode));
  std::printf("module %lx\n",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(library.get())));
  std::printf("marker %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(marker)));
  PrintHeapRanges();
  std::printf("end\n");
  std::fflush(stdout);

  // Held until the test has read this process's memory.
  char byte;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 1) {
  }
  std::free(marker);
  return 0;
}
