// ktn_rnd as a caller sees it: the real ktnlink.dll loaded by file name,
// the export bound by name and by ordinal, known answers through it, and
// the rule that only the low byte of direction counts.
#include "common/win32_handles.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ktnlink/interface.h"
#include "test_programs.h"

namespace {

using Block = std::array<uint8_t, 32>;

// Reads two digits from offset 2 * i for each byte, so hex must hold at least 64 digits: "2b7e"
// gives 0x2b, then 0x7e.
Block FromHex(const char* hex) {
  Block bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned value = 0;
    std::sscanf(hex + 2 * i, "%2x", &value);
    bytes[i] = static_cast<uint8_t>(value);
  }
  return bytes;
}

std::string ToHex(const Block& bytes) {
  std::string hex;
  // Two digits and the terminating null that snprintf writes.
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

// Rijndael, 256-bit block and key (Gladman's vector).
const char kKey[] = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
const char kPlain[] = "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8";
// In lower case, as ToHex prints it, because the tests compare the hex as text.
const char kCipher[] = "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a";

// The library is loaded once for the whole suite and shared through module_; the exports are
// looked up again before each test.
class KtnRndExport : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path = (test_support::BinDir() / "ktnlink.dll").string();
    // The wrapper object exists even when the load fails, so SetUp can dereference module_ and
    // test the handle inside it.
    module_ = new platform::UniqueModule(LoadLibraryA(path.c_str()));
  }
  static void TearDownTestSuite() {
    delete module_;
    module_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
    // rnd_.
    ASSERT_TRUE(*module_) << "ktnlink.dll not loaded from the binaries' folder";
    byName_ = platform::FindExport<void*>(module_->get(), "ktn_rnd");
    // MAKEINTRESOURCEA puts the ordinal where a name pointer is expected, the form in which
    // Windows looks an export up by number.
    byOrdinal_ = platform::FindExport<void*>(module_->get(), MAKEINTRESOURCEA(1));
    ASSERT_NE(byName_, nullptr);
    rnd_ = reinterpret_cast<KtnRndFn>(byName_);
  }

  static platform::UniqueModule* module_;
  void* byName_ = nullptr;
  void* byOrdinal_ = nullptr;
  KtnRndFn rnd_ = nullptr;
};

platform::UniqueModule* KtnRndExport::module_ = nullptr;

TEST_F(KtnRndExport, OrdinalOneIsKtnRnd) { EXPECT_EQ(byOrdinal_, byName_); }

TEST_F(KtnRndExport, KnownAnswerBothWays) {
  const Block key = FromHex(kKey);
  Block block = FromHex(kPlain);
  rnd_(block.data(), key.data(), 1);
  EXPECT_EQ(ToHex(block), kCipher);
  // Works on the output of the call before, since rnd_ changes the block in place.
  rnd_(block.data(), key.data(), 0);
  EXPECT_EQ(ToHex(block), kPlain);
  // The key is only read.
  EXPECT_EQ(ToHex(key), kKey);
}

TEST_F(KtnRndExport, OnlyTheLowByteOfDirectionCounts) {
  struct Case {
    int32_t direction;
    bool encrypts;
  };
  // 0x101 ends in 01 and -1 in FF, so both encrypt; 256 is 0x100 and INT32_MIN is 0x80000000, so
  // both end in 00 and decrypt.
  const Case cases[] = {{1, true},  {0x101, true}, {0xFF, true},        {-1, true},
                        {0, false}, {256, false},  {0x7FFFFF00, false}, {INT32_MIN, false}};
  const Block key = FromHex(kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction 0x" << std::hex << c.direction);
    Block block = FromHex(c.encrypts ? kPlain : kCipher);
    rnd_(block.data(), key.data(), c.direction);
    EXPECT_EQ(ToHex(block), c.encrypts ? kCipher : kPlain);
  }
}

// The output overwrites the key here, so a call that went back to the key after writing the block
// would give another result.
TEST_F(KtnRndExport, BlockMayBeTheKey) {
  Block buffer = FromHex(kPlain);
  rnd_(buffer.data(), buffer.data(), 1);
  EXPECT_EQ(ToHex(buffer), "f039ced1578eee040835cd86f2e2150fa42ca2610a865a542c00e5f2a495d5f4");
}

TEST_F(KtnRndExport, AllZeroKeyAndBlock) {
  const Block key{};
  Block block{};
  rnd_(block.data(), key.data(), 1);
  EXPECT_EQ(ToHex(block), "c6227e7740b7e53b5cb77865278eab0726f62366d9aabad908936123a1fc8af3");
  rnd_(block.data(), key.data(), 0);
  EXPECT_EQ(ToHex(block), ToHex(Block{}));
}

// Calls with alternating keys and directions: each call stands on its own.
TEST_F(KtnRndExport, CallsAreIndependent) {
  const Block key = FromHex(kKey);
  const Block zero{};
  for (int n = 0; n < 3; ++n) {
    Block block = FromHex(kPlain);
    rnd_(block.data(), key.data(), 1);
    EXPECT_EQ(ToHex(block), kCipher);
    Block other{};
    // Comes between the two calls that use kKey, so a key or direction kept from an earlier call
    // would spoil the decryption below.
    rnd_(other.data(), zero.data(), 1);
    EXPECT_EQ(ToHex(other), "c6227e7740b7e53b5cb77865278eab0726f62366d9aabad908936123a1fc8af3");
    rnd_(block.data(), key.data(), 256);
    EXPECT_EQ(ToHex(block), kPlain);
  }
}

}  // namespace
