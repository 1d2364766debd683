// The platform's provider stays loaded once ktnlink.dll has made its
// transactions: their contexts are all released, yet the provider's module
// (Wine's rsaenh here) is still there, held by one reference of the
// library's, not one per call, on the module that the platform loaded from
// the system folder. A program of its own, so that nothing else in the
// process holds a context.
#include "ktnlink_exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "tools/sample_request.h"
#include "tools/transaction_server/simulator_process.h"

namespace ktn {
namespace {

constexpr char kProvider[] = "rsaenh.dll";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(ProviderModule, StaysLoadedAfterTheTransactionsWithOneReferenceOfTheLibrarys) {
  const test::KtnlinkExports& library = test::Ktnlink();
  ASSERT_TRUE(library.complete());
  const auto tranClose = platform::FindExport<KTNTranCloseFn>(library.module.get(), "KTNTranClose");
  ASSERT_NE(tranClose, nullptr);
  // Before the library's first call nothing holds the provider: releasing
  // a context of the test's own unloads it.
  {
    platform::UniqueCryptProvider context;
    ASSERT_TRUE(
        CryptAcquireContextA(context.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_NE(GetModuleHandleA(kProvider), nullptr) << "the provider here is not " << kProvider;
  }
  ASSERT_EQ(GetModuleHandleA(kProvider), nullptr) << "the provider stays without the library";

  ASSERT_EQ(library.tranInit(), 1);
  sim::SimulatorProcess server;
  std::string error;
  ASSERT_TRUE(server.Start((test_support::BinDir() / "transaction_server.exe").string(), "", error))
      << error;
  const TransactionRequest request = ktn::sample::CardRequest("6036001234567890");
  for (int i = 0; i < 3; ++i) {
    TransactionResponse response{};
    ASSERT_EQ(library.makeTransaction("127.0.0.1", server.port(), &request, &response), 1)
        << response.message;
    ASSERT_TRUE(server.NextLine("txn ", 60000)) << "transaction " << i;
  }
  EXPECT_EQ(server.Stop(), 0u);
  // KTNTranClose ends the socket layer and leaves the provider.
  EXPECT_EQ(tranClose(), 0);

  const HMODULE provider = GetModuleHandleA(kProvider);
  ASSERT_NE(provider, nullptr) << "the provider went with the library's last context";
  std::array<char, MAX_PATH> file{};
  std::array<char, MAX_PATH> system{};
  ASSERT_GT(GetModuleFileNameA(provider, file.data(), static_cast<DWORD>(file.size())), 0u);
  const UINT length = GetSystemDirectoryA(system.data(), static_cast<UINT>(system.size()));
  ASSERT_GT(length, 0u);
  EXPECT_EQ(Lower(file.data()), Lower(std::string(system.data(), length) + "\\" + kProvider));
  // Dropping one reference unloads it: the library kept one for its three
  // transactions.
  FreeLibrary(provider);
  EXPECT_EQ(GetModuleHandleA(kProvider), nullptr) << "more than one reference was kept";
}

}  // namespace
}  // namespace ktn
