// ktnlink.dll's exported interface as a caller sees it: the exports by name
// and by ordinal, the socket layer's start and end, and the requests that
// KTNMakeTransaction refuses before any connection, with the response
// record cleared around their result.
#include "common/win32_handles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ktnlink/failure.h"
#include "ktnlink/interface.h"
#include "tools/sample_request.h"
#include "test_programs.h"

// Calls fn(a, b, c, d) the way a C caller does (arguments pushed right to
// left, the caller removes them) and gives how far the stack pointer moved
// over the call: 0 when fn keeps to the C calling convention, 16 when it
// removes its own arguments.
asm(R"(
    .text
    .globl _ktn_test_stack_delta
_ktn_test_stack_delta:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    movl %esp, %esi
    pushl 24(%ebp)
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    addl $16, %esp
    movl %esp, %eax
    subl %esi, %eax
    movl %esi, %esp
    popl %esi
    popl %ebp
    ret
)");
extern "C" int32_t ktn_test_stack_delta(void* fn, const void* a, int32_t b, const void* c, void* d);

namespace ktn {
namespace {

HMODULE Library() {
  static const platform::UniqueModule module = [] {
    const std::string path = (test_support::BinDir() / "ktnlink.dll").string();
    return platform::UniqueModule(LoadLibraryA(path.c_str()));
  }();
  return module.get();
}

void* Export(const char* name) { return platform::FindExport<void*>(Library(), name); }

void* ExportByOrdinal(WORD ordinal) {
  return platform::FindExport<void*>(Library(), MAKEINTRESOURCEA(ordinal));
}

template <typename Fn>
Fn Bind(const char* name) {
  return reinterpret_cast<Fn>(Export(name));
}

TEST(KtnlinkExports, ByNameAndByOrdinal) {
  ASSERT_NE(Library(), nullptr) << "ktnlink.dll not loaded, error " << GetLastError();
  struct Entry {
    WORD ordinal;
    const char* name;
  };
  const Entry entries[] = {
      {1, "ktn_rnd"},      {2, "RSADecrypt"},         {3, "RSAEncryptUsingKey"},
      {4, "RSAKeyGen"},    {5, "KTNMakeTransaction"}, {6, "KTNTranInit"},
      {7, "KTNTranClose"}, {8, "KTNSetOptions"},      {9, "KTNLastServerKey"},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    void* byName = Export(e.name);
    EXPECT_NE(byName, nullptr);
    EXPECT_EQ(ExportByOrdinal(e.ordinal), byName);
  }
  EXPECT_EQ(ExportByOrdinal(10), nullptr);
}

TEST(KtnlinkExports, TranInitAndClose) {
  const auto init = Bind<KTNTranInitFn>("KTNTranInit");
  const auto close = Bind<KTNTranCloseFn>("KTNTranClose");
  ASSERT_TRUE(init && close);
  // The socket layer counts its starts; each close ends one.
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(close(), -1);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// A pointer that must never be read.
const char* const kUnreadable = reinterpret_cast<const char*>(uintptr_t{0x10});

// The socket layer started for one test, and a TCP port on 127.0.0.1 that
// listens but is never accepted on: a request refused before the exchange
// must leave it without a connection.
class RefusedRequests : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeTransaction_ && init_ && close_);
    ASSERT_EQ(init_(), 1);
    listener_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(listener_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    address.sin_port = 0;
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_.get(), 4), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }

  void TearDown() override {
    listener_.reset();
    if (close_) close_();
  }

  // The listener has a connection waiting.
  bool ConnectionWaiting() const {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_.get(), &readable);
    timeval none{};
    return select(0, &readable, nullptr, nullptr, &none) == 1;
  }

  // Calls KTNMakeTransaction on a response full of old data and checks that
  // it is refused with code and text, every other byte cleared.
  void ExpectRefused(const TransactionRequest& request, int32_t code, const char* text) {
    TransactionResponse response;
    std::memset(&response, 0xAA, sizeof response);
    EXPECT_EQ(makeTransaction_("127.0.0.1", port_, &request, &response), 0);
    TransactionResponse expected;
    std::memset(&expected, 0, sizeof expected);
    expected.resultCode = code;
    std::strcpy(expected.message, text);
    EXPECT_EQ(response.resultCode, code);
    EXPECT_STREQ(response.message, text);
    const auto* got = reinterpret_cast<const unsigned char*>(&response);
    const auto* want = reinterpret_cast<const unsigned char*>(&expected);
    for (std::size_t i = 0; i < sizeof response; ++i) {
      EXPECT_EQ(got[i], want[i]) << "byte " << i;
    }
    EXPECT_FALSE(ConnectionWaiting());
  }

  const KTNMakeTransactionFn makeTransaction_ = Bind<KTNMakeTransactionFn>("KTNMakeTransaction");
  const KTNTranInitFn init_ = Bind<KTNTranInitFn>("KTNTranInit");
  const KTNTranCloseFn close_ = Bind<KTNTranCloseFn>("KTNTranClose");
  platform::UniqueSocket listener_;
  int32_t port_ = 0;
};

TEST_F(RefusedRequests, InvalidRequestType) {
  for (uint16_t type : {0, 5, 0xFFFF}) {
    SCOPED_TRACE(type);
    TransactionRequest r = sample::CardTextBalanceQuery();
    r.requestType = type;
    r.cardID = kUnreadable;
    ExpectRefused(r, kInvalidRequestFormat.code, kInvalidRequestFormat.text.data());
  }
}

TEST_F(RefusedRequests, InvalidAccountType) {
  TransactionRequest r = sample::CardTextBalanceQuery();
  r.requestType = KTN_REQUEST_CARD_NUMBER;
  r.accountType = 4;
  ExpectRefused(r, kInvalidAccountFormat.code, kInvalidAccountFormat.text.data());
}

TEST_F(RefusedRequests, MessageTooLong) {
  const std::string longCard(250, '9');
  TransactionRequest r = sample::CardTextBalanceQuery();
  r.cardID = longCard.c_str();
  ExpectRefused(r, kInvalidRequestFormat.code, kInvalidRequestFormat.text.data());
}

// Requests that pass the encoding go on to the exchange. Sent to a port
// where nothing listens, so that the exchange ends at once; only the
// absence of a format error is checked here.
TEST_F(RefusedRequests, AcceptedPastEncoding) {
  platform::UniqueSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(probe);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int length = sizeof address;
  ASSERT_EQ(getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int32_t closedPort = ntohs(address.sin_port);
  probe.reset();

  TransactionRequest type2 = sample::CardTextBalanceQuery();
  type2.accountType = 4;  // checked for type 1 only
  TransactionRequest type3 = sample::CardTextBalanceQuery();
  type3.requestType = KTN_REQUEST_NO_CARD_3;
  type3.cardID = kUnreadable;  // not read for types 3 and 4
  type3.auxText1 = kUnreadable;
  type3.accountType = 0xFFFF;
  for (const TransactionRequest* r : {&type2, &type3}) {
    SCOPED_TRACE(r->requestType);
    TransactionResponse response;
    std::memset(&response, 0xAA, sizeof response);
    EXPECT_EQ(makeTransaction_("127.0.0.1", closedPort, r, &response), 0);
    EXPECT_NE(response.resultCode, kInvalidRequestFormat.code);
    EXPECT_NE(response.resultCode, kInvalidAccountFormat.code);
    EXPECT_NE(std::memchr(response.message, '\0', sizeof response.message), nullptr);
  }
  EXPECT_FALSE(ConnectionWaiting());
}

// The export keeps to the C calling convention: the caller removes the
// four arguments.
TEST_F(RefusedRequests, MakeTransactionIsCdecl) {
  TransactionRequest r = sample::CardTextBalanceQuery();
  r.requestType = 0;
  TransactionResponse response;
  std::memset(&response, 0xAA, sizeof response);
  void* fn = reinterpret_cast<void*>(makeTransaction_);
  EXPECT_EQ(ktn_test_stack_delta(fn, "127.0.0.1", port_, &r, &response), 0);
  EXPECT_EQ(response.resultCode, kInvalidRequestFormat.code);
}

// Before any transaction of the process has received a key there is
// none to report: 0, and nothing written, a null output or not. The export
// keeps to the C calling convention.
TEST(KtnlinkExports, LastServerKeyBeforeAnyKey) {
  const auto lastServerKey = Bind<KTNLastServerKeyFn>("KTNLastServerKey");
  ASSERT_NE(lastServerKey, nullptr);
  uint8_t sha256[32];
  std::memset(sha256, 0xAA, sizeof sha256);
  uint32_t bits = 7;
  EXPECT_EQ(lastServerKey(sha256, &bits), 0);
  EXPECT_EQ(lastServerKey(nullptr, &bits), 0);
  EXPECT_EQ(lastServerKey(sha256, nullptr), 0);
  EXPECT_EQ(lastServerKey(nullptr, nullptr), 0);
  EXPECT_EQ(bits, 7u);
  for (const uint8_t b : sha256) EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(ktn_test_stack_delta(reinterpret_cast<void*>(lastServerKey), sha256,
                                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(&bits)), nullptr,
                                 nullptr),
            0);
}

// Two pages, the second one no-access: a record placed so that it ends at
// the last readable byte.
class PageEdge {
 public:
  PageEdge() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ != nullptr && !VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old)) {
      VirtualFree(base_, 0, MEM_RELEASE);
      base_ = nullptr;
    }
  }
  ~PageEdge() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  PageEdge(const PageEdge&) = delete;
  PageEdge& operator=(const PageEdge&) = delete;

  // length bytes that end at the edge, zero-filled, with size at their start.
  const KTNOptions* Record(uint32_t length, uint32_t size) {
    uint8_t* at = base_ + page_ - length;
    std::memset(base_, 0, page_);
    std::memcpy(at, &size, sizeof size);
    return reinterpret_cast<const KTNOptions*>(at);
  }
  bool ready() const { return base_ != nullptr; }

 private:
  DWORD page_ = 0;
  uint8_t* base_ = nullptr;
};

// KTNSetOptions reads size first and then no byte at or past it: a record
// that ends at the edge of readable memory is read without a fault. (A
// fault would end this test program.)
TEST(KtnlinkExports, SetOptionsReadsNoBytePastTheRecord) {
  const auto setOptions = Bind<KTNSetOptionsFn>("KTNSetOptions");
  ASSERT_NE(setOptions, nullptr);
  PageEdge edge;
  ASSERT_TRUE(edge.ready());
  struct Case {
    uint32_t length;  // bytes before the edge
    uint32_t size;    // what the record says
    uint8_t taken;
  };
  const Case cases[] = {
      {4, 0, 0}, {4, 3, 0}, {47, 47, 0}, {48, 48, 1}, {80, 80, 1}, {81, 81, 1}, {200, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(setOptions(edge.Record(c.length, c.size)), c.taken);
  }
  EXPECT_EQ(setOptions(nullptr), 1);
}

}  // namespace
}  // namespace ktn
