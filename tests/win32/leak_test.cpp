// 1,000 transactions in one process, through ktnlink.dll against the
// simulator, leave the process's handles and sockets where they were after
// a warm-up. Every tenth transaction takes a failure path (no server, a
// closed or reset connection, a wrong LRC, a key or a reply that stalls and
// is given up after the inactivity limit, under time limits that make the
// connect wait without blocking), so that those paths are counted too. The
// library's test build runs them, so that the stalls end after 300 ms.
//
// Handles are counted from the system's handle table (this Wine's
// GetProcessHandleCount answers 0): the entries of this process; of those,
// the ones that answer getsockopt(SO_TYPE), which are sockets; and the
// registry keys. The platform's provider (Wine's rsaenh) keeps one registry
// key open for every CryptAcquireContext on the default key container; the
// exchange encrypts in a verify-only context, for which it keeps none, so
// the registry keys do not grow either.
#include "ktnlink_exports.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tools/transaction_server/simulator_process.h"
#include "tools/sample_request.h"

namespace ktn {
namespace {

using test::KtnlinkExports;
using test::KtnlinkTestLimits;

constexpr int kTransactions = 1000;
// Long enough for every failure kind to run once before counting: the
// platform makes some objects on first use and keeps them.
constexpr int kWarmUp = 80;
constexpr auto kTimeLimit = std::chrono::minutes(5);

// SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX and SYSTEM_HANDLE_INFORMATION_EX.
struct HandleEntry {
  PVOID object;
  ULONG_PTR processId;
  ULONG_PTR handle;
  ULONG access;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG attributes;
  ULONG reserved;
};
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

struct Counts {
  int handles = -1;
  int sockets = -1;
  int registryKeys = -1;
};

std::vector<HandleEntry> OwnHandles() {
  const auto query = platform::FindExport<QuerySystemInformationFn>(GetModuleHandleA("ntdll.dll"),
                                                                    "NtQuerySystemInformation");
  if (query == nullptr) return {};
  std::vector<ULONG_PTR> buffer(64 * 1024);
  LONG status = 0;
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    status = query(kSystemExtendedHandleInformation, buffer.data(),
                   static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), &needed);
    if (status != kStatusInfoLengthMismatch) break;
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return {};
  const ULONG_PTR count = buffer[0];  // then a reserved word, then the entries
  const auto* entries = reinterpret_cast<const HandleEntry*>(buffer.data() + 2);
  const std::size_t room = (buffer.size() - 2) * sizeof(ULONG_PTR) / sizeof(HandleEntry);
  std::vector<HandleEntry> own;
  const DWORD self = GetCurrentProcessId();
  for (ULONG_PTR i = 0; i < count && i < room; ++i) {
    if (entries[i].processId == self) own.push_back(entries[i]);
  }
  return own;
}

// The object type of a registry key handle in the handle table.
int RegistryKeyType() {
  const std::vector<HandleEntry> before = OwnHandles();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  int type = -1;
  for (const HandleEntry& e : OwnHandles()) {
    if (e.handle == reinterpret_cast<ULONG_PTR>(key)) type = e.objectTypeIndex;
  }
  RegCloseKey(key);
  return before.empty() ? -1 : type;
}

// The object type's name of one of this process's handles.
std::string TypeName(ULONG_PTR handle) {
  using QueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query =
      platform::FindExport<QueryObjectFn>(GetModuleHandleA("ntdll.dll"), "NtQueryObject");
  if (query == nullptr) return "?";
  std::vector<ULONG_PTR> buffer(256);
  constexpr ULONG kObjectTypeInformation = 2;
  if (query(reinterpret_cast<HANDLE>(handle), kObjectTypeInformation, buffer.data(),
            static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), nullptr) != 0) {
    return "?";
  }
  // UNICODE_STRING TypeName first: length in bytes, then the buffer.
  const auto* name = reinterpret_cast<const USHORT*>(buffer.data());
  const auto* text = *reinterpret_cast<wchar_t* const*>(buffer.data() + 1);
  std::string out;
  for (USHORT i = 0; text != nullptr && i < name[0] / 2; ++i) out += static_cast<char>(text[i]);
  return out;
}

bool SameHandle(const HandleEntry& a, const HandleEntry& b) {
  return a.handle == b.handle && a.objectTypeIndex == b.objectTypeIndex && a.access == b.access;
}

bool Holds(const std::vector<HandleEntry>& entries, const HandleEntry& e) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const HandleEntry& other) { return SameHandle(other, e); });
}

// Counts the process's handles apart from those of the test's own helpers:
// the simulator's output reader and the control connections. The reader
// holds the same handles whatever it reads (simulator_process.h), but a
// helper may still make an object of the platform's on first use; so every
// call to a helper is watched: a handle that appears during it is the
// helper's, for as long as it stays open. The library runs no thread of its
// own, so what it leaves behind appears during its own calls and is counted.
class HandleCounter {
 public:
  explicit HandleCounter(int registryKeyType) : registryKeyType_(registryKeyType) {}

  // Runs call, noting the handles that appear during it as the helpers'.
  template <typename Call>
  auto Helper(Call&& call) {
    const std::vector<HandleEntry> before = OwnHandles();
    auto result = call();
    for (const HandleEntry& e : OwnHandles()) {
      if (!Holds(before, e) && !Holds(helpers_, e)) helpers_.push_back(e);
    }
    return result;
  }

  // The process's handles without the helpers'; the helpers' that are gone
  // are forgotten, so that their numbers count again when reused.
  std::vector<HandleEntry> Others() {
    const std::vector<HandleEntry> all = OwnHandles();
    std::erase_if(helpers_, [&](const HandleEntry& e) { return !Holds(all, e); });
    std::vector<HandleEntry> others;
    for (const HandleEntry& e : all) {
      if (!Holds(helpers_, e)) others.push_back(e);
    }
    return others;
  }

  Counts Count() {
    Counts counts{0, 0, 0};
    for (const HandleEntry& e : Others()) {
      ++counts.handles;
      if (e.objectTypeIndex == registryKeyType_) ++counts.registryKeys;
      int type = 0;
      int length = sizeof type;
      if (getsockopt(static_cast<SOCKET>(e.handle), SOL_SOCKET, SO_TYPE,
                     reinterpret_cast<char*>(&type), &length) == 0) {
        ++counts.sockets;
      }
    }
    return counts;
  }

  // The handles of Others() that before lacks, " handle:type:name" each,
  // registry keys left out.
  std::string NewSince(const std::vector<HandleEntry>& before) {
    std::string out;
    for (const HandleEntry& e : Others()) {
      if (e.objectTypeIndex == registryKeyType_ || Holds(before, e)) continue;
      out += ' ' + std::to_string(e.handle) + ':' + std::to_string(e.objectTypeIndex) + ':' +
             TypeName(e.handle);
    }
    return out;
  }

  std::size_t helperHandles() const { return helpers_.size(); }

 private:
  int registryKeyType_;
  std::vector<HandleEntry> helpers_;
};

SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

TEST(Leak, ThousandTransactionsLeaveHandlesAndSocketsWhereTheyWere) {
  const KtnlinkExports& library = KtnlinkTestLimits();
  ASSERT_TRUE(library.complete()) << "no test build in the binaries' testlimits folder";
  ASSERT_EQ(library.tranInit(), 1);
  sim::SimulatorProcess server;
  std::string error;
  ASSERT_TRUE(server.Start((test_support::BinDir() / "transaction_server.exe").string(), "", error))
      << error;

  // The counting sees a new socket as one more handle and one more socket.
  const int registryKeyType = RegistryKeyType();
  ASSERT_GE(registryKeyType, 0) << "no handle table";
  HandleCounter counter(registryKeyType);
  // A count between transactions, once the simulator has answered a
  // control command and its line has come (every line of the transactions
  // before it has been read then).
  const auto atRest = [&] {
    EXPECT_TRUE(counter.Helper([&] {
      return server.Control("clear").starts_with("OK") &&
             server.NextLine("ctl ", 60000).has_value();
    }));
    return counter.Count();
  };
  {
    const Counts before = atRest();
    platform::UniqueSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const Counts with = atRest();
    EXPECT_EQ(with.handles, before.handles + 1);
    EXPECT_EQ(with.sockets, before.sockets + 1);
    EXPECT_EQ(with.registryKeys, before.registryKeys);
  }

  const TransactionRequest request = sample::CardRequest("6036001234567890");

  // Every tenth transaction fails in its own way; the rest are approved.
  // The stalls are given up after a short inactivity limit; the time limits
  // are in force throughout (none of them expires for an approval).
  KTNOptions limits{};
  limits.size = sizeof limits;
  limits.connectTimeoutMs = 5000;
  limits.answerTimeoutMs = 5000;
  ASSERT_EQ(library.setOptions(&limits), 1);
  constexpr int kKinds = 7;
  constexpr int kRefused = 4;  // nothing listens on the port
  const char* const faults[kKinds] = {"fault=close-after-key-request",
                                      "fault=garbage-key",
                                      "fault=reset-after-envelope",
                                      "fault=bad-lrc",
                                      nullptr,
                                      "fault=stall-key at=100 hold=5000",
                                      "fault=stall-reply at=70 hold=5000"};
  const uint16_t closedPort = sim::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  int approved = 0;
  int failed = 0;
  const auto one = [&](int i) {
    const int kind = i % 10 == 9 ? (i / 10) % kKinds : -1;
    if (kind >= 0 && faults[kind] != nullptr) {
      ASSERT_EQ(counter.Helper([&] { return server.Control(std::string("next ") + faults[kind]); }),
                "OK");
    }
    TransactionResponse response{};
    const bool refused = kind == kRefused;
    const uint8_t result = library.makeTransaction(
        "127.0.0.1", refused ? closedPort : server.port(), &request, &response);
    if (!refused) {
      ASSERT_TRUE(counter.Helper([&] { return server.NextLine("txn ", 60000); }))
          << "transaction " << i;
    }
    if (kind < 0) {
      ASSERT_EQ(result, 1) << "transaction " << i << ": " << response.message;
      ++approved;
    } else {
      ASSERT_EQ(result, 0) << "transaction " << i;
      ASSERT_LT(response.resultCode, -10000) << response.message;
      ++failed;
    }
  };

  // The handles after the first 10 transactions and after 200: what stays
  // behind per transaction would show 190 times.
  Counts afterTen;
  for (int i = 0; i < kWarmUp; ++i) {
    ASSERT_NO_FATAL_FAILURE(one(i));
    if (i + 1 == 10) afterTen = atRest();
  }
  approved = failed = 0;
  const Counts before = atRest();
  const std::vector<HandleEntry> handlesBefore = counter.Others();
  const SIZE_T bytesBefore = PrivateBytes();
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  Counts afterTwoHundred;
  for (; done < kTransactions && std::chrono::steady_clock::now() - start < kTimeLimit; ++done) {
    ASSERT_NO_FATAL_FAILURE(one(kWarmUp + done));
    if (kWarmUp + done + 1 == 200) afterTwoHundred = atRest();
  }
  const Counts after = atRest();
  const SIZE_T bytesAfter = PrivateBytes();

  EXPECT_EQ(done, kTransactions) << "stopped at the time limit";
  // Exact: a leak of the library's would show once per transaction or per
  // failure kind, a hundred times or more; the helpers' handles are apart.
  const int others = after.handles - after.registryKeys - (before.handles - before.registryKeys);
  EXPECT_LE(others, 0) << "new handles (handle:type:name):" << counter.NewSince(handlesBefore);
  EXPECT_EQ(after.sockets, before.sockets);
  EXPECT_EQ(after.registryKeys, before.registryKeys) << "the default key container was opened";
  EXPECT_LE(afterTwoHundred.handles, afterTen.handles)
      << "handles after 10 transactions " << afterTen.handles << ", after 200 "
      << afterTwoHundred.handles;
  // Private bytes may move with the heap's own bookkeeping, but not by a
  // buffer per transaction.
  EXPECT_LT(bytesAfter, bytesBefore + 1024 * 1024)
      << "private bytes " << bytesBefore << " -> " << bytesAfter;
  std::printf(
      "handles after 10 transactions %d, after 200 %d\n"
      "%d transactions (%d approved, %d failing): handles %d -> %d, of them registry keys "
      "%d -> %d, sockets %d -> %d, private bytes %lu -> %lu; the test's helpers hold %u\n",
      afterTen.handles, afterTwoHundred.handles, done, approved, failed, before.handles,
      after.handles, before.registryKeys, after.registryKeys, before.sockets, after.sockets,
      static_cast<unsigned long>(bytesBefore), static_cast<unsigned long>(bytesAfter),
      static_cast<unsigned>(counter.helperHandles()));
  EXPECT_EQ(library.setOptions(nullptr), 1);
  EXPECT_EQ(server.Stop(), 0u);
}

}  // namespace
}  // namespace ktn
