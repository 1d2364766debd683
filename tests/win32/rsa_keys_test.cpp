// The RSA key utilities through the DLL's exports: the key pair and its
// blob, the round trip, random padding, and refusals that leave the
// caller's bytes alone.
#include "ktnlink_exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace ktn {
namespace {

using test::Ktnlink;

constexpr std::size_t kModulusLength = 256;  // 2048 bits
constexpr std::size_t kBlobLength = 276;     // BLOBHEADER, RSAPUBKEY, modulus

// The receiving side of the scheme: RSAKeyGen's blob and handles, ended
// through the platform as a caller must (the key before its provider).
struct KeyPair {
  platform::UniqueCryptProvider provider;
  platform::UniqueCryptKey key;
  std::vector<uint8_t> blob;
};

KeyPair MakeKeyPair() {
  KeyPair pair;
  std::array<uint8_t, 1024> blob{};
  uint32_t blobLength = 0;
  uintptr_t provider = 0;
  uintptr_t key = 0;
  EXPECT_EQ(Ktnlink().rsaKeyGen(blob.data(), &blobLength, &provider, &key), 1);
  pair.provider.reset(provider);
  pair.key.reset(key);
  pair.blob.assign(blob.begin(), blob.begin() + std::min<std::size_t>(blobLength, blob.size()));
  return pair;
}

void DeleteDefaultContainer() {
  HCRYPTPROV none = 0;
  CryptAcquireContextA(&none, nullptr, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

// data holds the plain bytes on entry and the cipher bytes on success.
struct Encrypted {
  uint8_t result = 0;
  std::array<uint8_t, 4096> data{};
  uint32_t length = 0;
};

Encrypted Encrypt(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& plain) {
  Encrypted e;
  std::copy(plain.begin(), plain.end(), e.data.begin());
  e.length = static_cast<uint32_t>(plain.size());
  e.result = Ktnlink().rsaEncryptUsingKey(e.data.data(), blob.data(),
                                          static_cast<uint32_t>(blob.size()), &e.length);
  return e;
}

// A session key text's 38 bytes.
const std::vector<uint8_t> kPlain = [] {
  const char text[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  return std::vector<uint8_t>(text, text + 38);
}();

class RsaKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Ktnlink().complete()) << "ktnlink.dll or its exports"; }
};

TEST_F(RsaKeys, KeyPairAndRoundTripWithOrWithoutTheDefaultContainer) {
  for (const bool containerExists : {false, true}) {
    SCOPED_TRACE(containerExists ? "default container exists" : "no default container");
    if (!containerExists) DeleteDefaultContainer();
    const KeyPair pair = MakeKeyPair();
    ASSERT_EQ(pair.blob.size(), kBlobLength);
    EXPECT_EQ(pair.blob[0], 0x06);  // PUBLICKEYBLOB
    EXPECT_EQ(std::memcmp(&pair.blob[8], "RSA1", 4), 0);
    const uint32_t bits =
        pair.blob[12] | pair.blob[13] << 8 | pair.blob[14] << 16 | uint32_t{pair.blob[15]} << 24;
    EXPECT_EQ(bits, 2048u);
    EXPECT_TRUE(pair.provider);
    EXPECT_TRUE(pair.key);

    // The encryption acquires its own context, with or without a container.
    if (!containerExists) DeleteDefaultContainer();
    Encrypted e = Encrypt(pair.blob, kPlain);
    ASSERT_EQ(e.result, 1);
    ASSERT_EQ(e.length, kModulusLength);

    // The cipher length comes from the count; the second argument is unused.
    uint32_t length = e.length;
    ASSERT_EQ(Ktnlink().rsaDecrypt(e.data.data(), 0xDEADBEEF, pair.key.get(), &length), 1);
    ASSERT_EQ(length, kPlain.size());
    EXPECT_TRUE(std::equal(kPlain.begin(), kPlain.end(), e.data.begin()));
  }
}

TEST_F(RsaKeys, SameBytesTwiceGiveTwoCipherTexts) {
  const KeyPair pair = MakeKeyPair();
  Encrypted first = Encrypt(pair.blob, kPlain);
  Encrypted second = Encrypt(pair.blob, kPlain);
  ASSERT_EQ(first.result, 1);
  ASSERT_EQ(second.result, 1);
  ASSERT_EQ(first.length, second.length);
  EXPECT_FALSE(
      std::equal(first.data.begin(), first.data.begin() + first.length, second.data.begin()));
  for (Encrypted* e : {&first, &second}) {
    uint32_t length = e->length;
    ASSERT_EQ(Ktnlink().rsaDecrypt(e->data.data(), 0, pair.key.get(), &length), 1);
    EXPECT_TRUE(std::equal(kPlain.begin(), kPlain.end(), e->data.begin()));
  }
}

TEST_F(RsaKeys, LongestPlainTextIsTheModulusLessEleven) {
  const KeyPair pair = MakeKeyPair();
  const std::vector<uint8_t> longest(kModulusLength - 11, 0x5A);
  Encrypted e = Encrypt(pair.blob, longest);
  ASSERT_EQ(e.result, 1);
  uint32_t length = e.length;
  ASSERT_EQ(Ktnlink().rsaDecrypt(e.data.data(), 0, pair.key.get(), &length), 1);
  EXPECT_EQ(length, longest.size());
  EXPECT_TRUE(std::equal(longest.begin(), longest.end(), e.data.begin()));
}

TEST_F(RsaKeys, RefusalsLeaveDataAndCountAsTheyWere) {
  const KeyPair pair = MakeKeyPair();
  std::vector<uint8_t> privateType = pair.blob;
  privateType[0] = 0x07;
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> plain;
  };
  const Case cases[] = {
      {"empty blob", {}, kPlain},
      {"blob of text", std::vector<uint8_t>(kBlobLength, 'k'), kPlain},
      {"blob cut short", std::vector<uint8_t>(pair.blob.begin(), pair.blob.begin() + 100), kPlain},
      {"private key type", privateType, kPlain},
      {"plain text too long", pair.blob, std::vector<uint8_t>(kModulusLength - 10, 0x5A)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<uint8_t, 4096> data;
    data.fill(0xEE);
    std::copy(c.plain.begin(), c.plain.end(), data.begin());
    const std::array<uint8_t, 4096> before = data;
    uint32_t length = static_cast<uint32_t>(c.plain.size());
    EXPECT_EQ(Ktnlink().rsaEncryptUsingKey(data.data(), c.blob.data(),
                                           static_cast<uint32_t>(c.blob.size()), &length),
              0);
    EXPECT_EQ(length, c.plain.size());
    EXPECT_TRUE(data == before);
  }

  // A cipher text of zero decrypts to zero bytes, which lack the padding.
  std::array<uint8_t, kModulusLength> zero{};
  uint32_t length = kModulusLength;
  EXPECT_EQ(Ktnlink().rsaDecrypt(zero.data(), 0, pair.key.get(), &length), 0);
  EXPECT_EQ(length, kModulusLength);
}

}  // namespace
}  // namespace ktn
