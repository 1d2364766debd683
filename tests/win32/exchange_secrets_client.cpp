// The station's side of the secrets test: one transaction, then it tells
// where the libraries, its stack and the heaps lie and waits, so that the
// test reads this process's memory as an attacker with a memory dump would.
//
//   exchange_secrets_client PORT [FOLDER]
//     A balance query through ktnlink.dll. FOLDER, beside this program,
//     holds the ktnlink.dll to load ("testlimits" for the library's test
//     build); without it, the one beside this program. The card ID lives
//     only in this program's constant data and in what the library makes
//     of it.
//   exchange_secrets_client plugin FOLDER
//     A posting of -10 cents through FOLDER\Velmora.dll (its Velmora.ini and
//     ktnlink.dll beside it), of the card ID that the first line of stdin
//     carries. It is read straight into the station's card record, and the
//     record is wiped once the call has returned: what is left is the
//     plug-in's and the library's.
//
// Output, one item a line: "result R CODE", "module NAME BASE" for each
// library, "stack START SIZE" (the main thread's whole stack region), then
// "range START SIZE" for every region and block of every heap, "marker heap
// START" and "marker stack START" for a heap block and a stack buffer
// holding kMarker (the test's proof that it reads the heaps and the stack),
// and "end". Then it waits for its stdin to close.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/win32_handles.h"
#include "ktnlink/interface.h"
#include "ktnlink/wipe.h"
#include "plugin/interface.h"
#include "tests/win32/test_programs.h"
#include "tools/sample_request.h"

namespace {

constexpr char kMarker[] = "secrets-test marker 0123456789";

void PrintModule(const char* name, HMODULE module) {
  std::printf("module %s %lx\n", name,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)));
}

// The main thread's whole stack region, from the lowest address reserved
// for it to its base: what popped frames left below the stack pointer lies
// there too. The region is the allocation that holds a local variable.
void PrintStackRegion() {
  const int local = 0;
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(&local, &region, sizeof region);
  const auto start = reinterpret_cast<uintptr_t>(region.AllocationBase);
  uintptr_t end = start;
  while (VirtualQuery(reinterpret_cast<const void*>(end), &region, sizeof region) != 0 &&
         reinterpret_cast<uintptr_t>(region.AllocationBase) == start) {
    end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
  }
  std::printf("stack %lx %lx\n", static_cast<unsigned long>(start),
              static_cast<unsigned long>(end - start));
}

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

// A balance query through the ktnlink.dll in folder; the library, loaded
// (empty when it could not run).
platform::UniqueModule QueryThroughLibrary(const std::filesystem::path& folder, int port) {
  platform::UniqueModule library(LoadLibraryA((folder / "ktnlink.dll").string().c_str()));
  const auto init = platform::FindExport<KTNTranInitFn>(library.get(), "KTNTranInit");
  const auto transact =
      platform::FindExport<KTNMakeTransactionFn>(library.get(), "KTNMakeTransaction");
  if (init == nullptr || transact == nullptr || init() != 1) return {};

  static const char kCard[] = "6036001234567890";
  const TransactionRequest request = ktn::sample::CardRequest(kCard);
  TransactionResponse response{};
  const uint8_t result = transact("127.0.0.1", port, &request, &response);
  std::printf("result %u %ld\n", result, static_cast<long>(response.resultCode));
  PrintModule("ktnlink.dll", library.get());
  return library;
}

// Reads the first line of stdin into cardID, a byte at a time and straight
// into the field (no buffer of the C runtime's or of this program's holds
// it); at most 127 characters, NUL-terminated.
void ReadCardID(char (&cardID)[128]) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::size_t length = 0;
  DWORD got = 0;
  while (length + 1 < sizeof cardID && ReadFile(input, cardID + length, 1, &got, nullptr) &&
         got == 1 && cardID[length] != '\n') {
    ++length;
  }
  cardID[length] = '\0';
}

// A posting through folder\Velmora.dll of the card ID read from stdin; the
// plug-in, loaded (empty when it could not run).
platform::UniqueModule PostThroughPlugin(const std::filesystem::path& folder) {
  platform::UniqueModule plugin(LoadLibraryA((folder / "Velmora.dll").string().c_str()));
  const auto post = platform::FindExport<DoCardTransactionFn>(plugin.get(), "DoCardTransaction");
  const HMODULE library = GetModuleHandleA("ktnlink.dll");  // the plug-in's, not owned here
  if (post == nullptr || library == nullptr) return {};

  CardInfo info{};
  ReadCardID(info.cardID);
  const int32_t status = post(&info, -10);
  ktn::Wipe(info.cardID, sizeof info.cardID);
  std::printf("result %ld 0\n", static_cast<long>(status));
  PrintModule("Velmora.dll", plugin.get());
  PrintModule("ktnlink.dll", library);
  return plugin;
}

}  // namespace

int main(int argc, char** argv) {
  const bool throughPlugin = argc == 3 && std::strcmp(argv[1], "plugin") == 0;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: exchange_secrets_client PORT [FOLDER] | plugin FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = throughPlugin ? std::filesystem::path(argv[2])
                                       : argc == 3   ? test_support::BinDir() / argv[2]
                                                     : test_support::BinDir();
  // Loaded until the test has read this process's memory.
  const platform::UniqueModule loaded =
      throughPlugin ? PostThroughPlugin(folder) : QueryThroughLibrary(folder, std::atoi(argv[1]));
  if (!loaded) {
    std::printf("result no-library 0\nend\n");
    return 1;
  }

  char* marker = static_cast<char*>(std::malloc(sizeof kMarker));
  std::memcpy(marker, kMarker, sizeof kMarker);
  char stackMarker[sizeof kMarker];
  std::memcpy(stackMarker, kMarker, sizeof kMarker);
  std::printf("marker heap %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(marker)));
  std::printf("marker stack %lx\n",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(stackMarker)));
  PrintStackRegion();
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
