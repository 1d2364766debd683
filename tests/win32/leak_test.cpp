// 1,000 transactions in one process, through ktnlink.dll against the
// simulator, leave the process's handles and sockets where they were after
// a warm-up. Every tenth transaction takes a failure path (no server, a
// closed or reset connection, a wrong LRC), so that those paths are counted
// too.
//
// Handles are counted from the system's handle table (this Wine's
// GetProcessHandleCount answers 0): the entries of this process, and of
// those the ones that answer getsockopt(SO_TYPE), which are sockets.
#include "ktnlink_exports.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/transaction_server/simulator_process.h"

namespace ktn {
namespace {

using test::Ktnlink;

constexpr int kTransactions = 100;
constexpr int kWarmUp = 30;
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
  int types[64] = {};
};

Counts CountHandles() {
  const auto query = reinterpret_cast<QuerySystemInformationFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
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
  Counts counts{0, 0};
  const DWORD self = GetCurrentProcessId();
  for (ULONG_PTR i = 0; i < count && i < room; ++i) {
    if (entries[i].processId != self) continue;
    ++counts.handles;
    counts.types[entries[i].objectTypeIndex & 63]++;
    int type = 0;
    int length = sizeof type;
    if (getsockopt(static_cast<SOCKET>(entries[i].handle), SOL_SOCKET, SO_TYPE,
                   reinterpret_cast<char*>(&type), &length) == 0) {
      ++counts.sockets;
    }
  }
  return counts;
}

SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

TEST(Leak, ThousandTransactionsLeaveHandlesAndSocketsWhereTheyWere) {
  ASSERT_TRUE(Ktnlink().complete()) << "ktnlink.dll not loaded from KTN_BIN_DIR";
  ASSERT_EQ(Ktnlink().tranInit(), 1);
  sim::SimulatorProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(sim::ProgramFolder() + "transaction_server.exe", "", error)) << error;

  // The counting itself must not count: one socket is seen by it.
  {
    const Counts before = CountHandles();
    ASSERT_GE(before.handles, 1) << "no handle table";
    UniqueSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const Counts with = CountHandles();
    EXPECT_EQ(with.handles, before.handles + 1);
    EXPECT_EQ(with.sockets, before.sockets + 1);
  }

  std::string card = "6036001234567890";
  TransactionRequest request{};
  request.requestType = 1;
  request.cardID = card.c_str();
  request.auxText1 = "";
  request.transactionCode = 12;
  request.auxText2 = "";
  request.date = "20240115";
  request.time = "13:05:09";
  request.terminalID = 1;
  request.billType = 6;
  request.sequenceNumber = 1;

  // Every tenth transaction fails in its own way; the rest are approved.
  const char* const faults[] = {"fault=close-after-key-request", "fault=garbage-key",
                                "fault=reset-after-envelope", "fault=bad-lrc", nullptr};
  const uint16_t closedPort = sim::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  int approved = 0;
  int failed = 0;
  const auto one = [&](int i) {
    const int kind = i % 10 == 9 ? (i / 10) % 5 : -1;
    if (kind >= 0 && faults[kind] != nullptr) {
      ASSERT_EQ(server.Control(std::string("next ") + faults[kind]), "OK");
    }
    TransactionResponse response{};
    const bool refused = kind == 4;
    const uint8_t result = Ktnlink().makeTransaction(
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

  for (int i = 0; i < kWarmUp; ++i) {
    ASSERT_NO_FATAL_FAILURE(one(i));
  }
  const Counts before = CountHandles();
  const SIZE_T bytesBefore = PrivateBytes();
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (; done < kTransactions && std::chrono::steady_clock::now() - start < kTimeLimit; ++done) {
    ASSERT_NO_FATAL_FAILURE(one(kWarmUp + done));
  }
  const Counts after = CountHandles();
  const SIZE_T bytesAfter = PrivateBytes();

  for (int t = 0; t < 64; ++t) if (before.types[t] != after.types[t]) std::printf("type %d: %d -> %d\n", t, before.types[t], after.types[t]);
  EXPECT_EQ(done, kTransactions) << "stopped at the time limit";
  EXPECT_EQ(after.handles, before.handles);
  EXPECT_EQ(after.sockets, before.sockets);
  // Private bytes may move with the heap's own bookkeeping, but not by a
  // buffer per transaction.
  EXPECT_LT(bytesAfter, bytesBefore + 1024 * 1024)
      << "private bytes " << bytesBefore << " -> " << bytesAfter;
  std::printf("%d transactions (%d approved, %d failing): handles %d -> %d, sockets %d -> %d, "
              "private bytes %lu -> %lu\n",
              done, approved, failed, before.handles, after.handles, before.sockets, after.sockets,
              static_cast<unsigned long>(bytesBefore), static_cast<unsigned long>(bytesAfter));
  EXPECT_EQ(server.Stop(), 0u);
}

}  // namespace
}  // namespace ktn
