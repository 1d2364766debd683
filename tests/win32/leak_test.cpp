// 1,000 transactions in one process, through ktnlink.dll against the
// simulator, leave the process's handles and sockets where they were after
// a warm-up. Every tenth transaction takes a failure path (no server, a
// closed or reset connection, a wrong LRC, a key or a reply that stalls and
// is given up after the inactivity limit, under time limits that make the
// connect wait without blocking), so that those paths are counted too. The
// library's test build runs them, so that the stalls end after 300 ms.
//
// Handles are counted by asking for each handle value of this process in
// turn which object type it has (this Wine's GetProcessHandleCount answers
// 0, and its table of every process's handles can take the server down
// while other processes come and go): of those, the ones that answer
// getsockopt(SO_TYPE), which are sockets; and the registry keys. The
// platform's provider (Wine's rsaenh) keeps one registry key open for every
// CryptAcquireContext on the default key container; the exchange encrypts
// in a verify-only context, for which it keeps none, so the registry keys
// do not grow either.
//
// The counts are taken between transactions, once the simulator has
// answered a control command: the test's helpers (the simulator's output
// reader, the control connections) then hold what they held at the first
// count (simulator_process.h), and the library runs no thread of its own.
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

struct Counts {
  int handles = -1;
  int sockets = -1;
  int registryKeys = -1;
};

// The object type's name of one of this process's handles, or "" when
// the value is no handle.
std::string TypeName(HANDLE handle) {
  using QueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query =
      platform::FindExport<QueryObjectFn>(GetModuleHandleA("ntdll.dll"), "NtQueryObject");
  if (query == nullptr) return "";
  std::vector<ULONG_PTR> buffer(256);
  constexpr ULONG kObjectTypeInformation = 2;
  if (query(handle, kObjectTypeInformation, buffer.data(),
            static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), nullptr) != 0) {
    return "";
  }
  // UNICODE_STRING TypeName first: length in bytes, then the buffer.
  const auto* name = reinterpret_cast<const USHORT*>(buffer.data());
  const auto* text = *reinterpret_cast<wchar_t* const*>(buffer.data() + 1);
  std::string out;
  for (USHORT i = 0; text != nullptr && i < name[0] / 2; ++i) out += static_cast<char>(text[i]);
  return out;
}

struct OwnHandle {
  ULONG_PTR value;
  std::string type;
};

// This process's handles: handle values are multiples of 4, handed out
// lowest first, so the search ends after a long run of values that are
// none.
std::vector<OwnHandle> OwnHandles() {
  constexpr ULONG_PTR kGap = 1024;
  std::vector<OwnHandle> own;
  for (ULONG_PTR value = 4, last = 0; value <= last + kGap; value += 4) {
    std::string type = TypeName(reinterpret_cast<HANDLE>(value));
    if (type.empty()) continue;
    own.push_back({value, std::move(type)});
    last = value;
  }
  return own;
}

Counts Count(const std::vector<OwnHandle>& handles) {
  Counts counts{0, 0, 0};
  for (const OwnHandle& h : handles) {
    ++counts.handles;
    if (h.type == "Key") ++counts.registryKeys;
    int type = 0;
    int length = sizeof type;
    if (getsockopt(static_cast<SOCKET>(h.value), SOL_SOCKET, SO_TYPE,
                   reinterpret_cast<char*>(&type), &length) == 0) {
      ++counts.sockets;
    }
  }
  return counts;
}

// The handles of now that before lacks, " handle:type" each, registry keys
// left out.
std::string NewSince(const std::vector<OwnHandle>& before, const std::vector<OwnHandle>& now) {
  std::string out;
  for (const OwnHandle& h : now) {
    const bool held = std::any_of(before.begin(), before.end(), [&](const OwnHandle& b) {
      return b.value == h.value && b.type == h.type;
    });
    if (!held && h.type != "Key") out += ' ' + std::to_string(h.value) + ':' + h.type;
  }
  return out;
}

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

  // A count between transactions (the simulator's line for its control
  // command has come, so every line before it has been read).
  const auto atRest = [&] {
    EXPECT_TRUE(server.Control("clear").starts_with("OK") &&
                server.NextLine("ctl ", 60000).has_value());
    return Count(OwnHandles());
  };
  // The counting sees a new socket as one more handle and one more socket.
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
      ASSERT_EQ(server.Control(std::string("next ") + faults[kind]), "OK");
    }
    TransactionResponse response{};
    const bool refused = kind == kRefused;
    const uint8_t result = library.makeTransaction(
        "127.0.0.1", refused ? closedPort : server.port(), &request, &response);
    if (!refused) {
      ASSERT_TRUE(server.NextLine("txn ", 60000)) << "transaction " << i;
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
  const std::vector<OwnHandle> handlesBefore = OwnHandles();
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
  // failure kind, a hundred times or more.
  const int others = after.handles - after.registryKeys - (before.handles - before.registryKeys);
  EXPECT_LE(others, 0) << "new handles (handle:type):" << NewSince(handlesBefore, OwnHandles());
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
      "%d -> %d, sockets %d -> %d, private bytes %lu -> %lu\n",
      afterTen.handles, afterTwoHundred.handles, done, approved, failed, before.handles,
      after.handles, before.registryKeys, after.registryKeys, before.sockets, after.sockets,
      static_cast<unsigned long>(bytesBefore), static_cast<unsigned long>(bytesAfter));
  EXPECT_EQ(library.setOptions(nullptr), 1);
  EXPECT_EQ(server.Stop(), 0u);
}

}  // namespace
}  // namespace ktn
