// The RSA key utilities through the DLL's exports: the key pair and its
// blob, the round trip with a generated key and with a fixed one, random
// padding, and refusals that leave the caller's bytes alone, each with the
// platform's error where the platform refused.
#include "ktnlink_exports.h"
#include "no_default_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ktnlink/server_key.h"

namespace ktn {
namespace {

using test::Ktnlink;

constexpr std::size_t kModulusLength = 256;  // 2048 bits
constexpr std::size_t kBlobLength = 276;     // BLOBHEADER, RSAPUBKEY, modulus

// The receiving side of the scheme: a public-key blob and the handles of
// its private key, ended through the platform as a caller must (the key
// before its provider). Made by RSAKeyGen, or imported from fixed data.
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

// A fixed 1024-bit key pair: the platform's PRIVATEKEYBLOB, kept as data so
// that its public half is the same bytes at every run.
constexpr char kFixedPrivateKeyHex[] =
    "0702000000a4000052534132000400000100010059b7e0ea04a584152f0e41b1"
    "c632a029a27184e5742a55e7ca42d70bac66e0bf4dd72121ce473ad577724668"
    "e2ea65ab584dc0638ea44514ea9a6ea601641eae292ce472c4c9548cb486d38a"
    "7b3326fcaf36d88f1a0cca69c7a5d81b45d1edaba05d5428a79a52c9552f43a9"
    "089b1a8076f0cd23353610e8b8a03674ab15b2bc634640998a207095ee8465a2"
    "39cca11cd790bc999f3f78626de95b3f8f7ad650772134fff721fd702ece6d80"
    "25a4c1fe2e0bc7bdf9a5a64c441fb959da2c21d413eab7bedd4200cb1ec2995b"
    "e8643103939958ccb39b1c58a2429d3bd0b75664324c8cf5226008fa45d840f4"
    "2d839d6ced083e4df33f9c23b76085849c3db8e3f989c98673580d36d8321564"
    "bc8bea615a9344aedfc54f615525db37f55aacf9d684846ad19ea5851fca470b"
    "2f903ee509c32f51c562a49944dc94fb70bf3fd2d353afd521db31bbb5ba8be1"
    "b691bc1288a8520c69af16326301c7bfa9040710ef627cda802cd2fad5348d43"
    "44a6b855f58951554eb03d51acb9e3b616518d936ddd28cbe3075d583024b56f"
    "d4f2b9399bbd1c821f42201c060676c01757631a678e973c9bee94c5f2019184"
    "1580db1d6e1594356289ffdfa9dda23bc77444a8c94baaacbbc081c22549bdb7"
    "8940c64896f53f24db4576683d71be81c4b88158d004ff7c98ded60f4ff88a91"
    "7b20fc92b2199b45de93efb8f6c2ddf8399ca6d3694f08da3c16f88c70a8528e"
    "f230f40298fc1b5ee1cceac50a99e9e7b217d595ce40dce1c8c35c3cf6a277cd"
    "f904730fe8aeb5d776659d29edcec7c5f6e23418";

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The fixed pair's private key in a context of its own, and its
// PUBLICKEYBLOB: the same header with type 0x06 and "RSA1", and the modulus.
KeyPair ImportFixedKeyPair() {
  KeyPair pair;
  const std::vector<uint8_t> privateBlob = FromHex(kFixedPrivateKeyHex);
  EXPECT_TRUE(CryptAcquireContextA(pair.provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(CryptImportKey(pair.provider.get(), privateBlob.data(),
                             static_cast<DWORD>(privateBlob.size()), 0, 0, pair.key.put()));
  pair.blob.assign(privateBlob.begin(), privateBlob.begin() + 20 + 128);
  pair.blob[0] = PUBLICKEYBLOB;
  pair.blob[11] = '1';
  return pair;
}

// A session key text's 38 bytes.
const std::vector<uint8_t> kPlain = [] {
  const char text[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  return std::vector<uint8_t>(text, text + 38);
}();

// The session key text through RSAEncryptUsingKey and back through
// RSADecrypt. The cipher length comes from the count; the second argument
// is not used.
void ExpectRoundTrip(const KeyPair& pair, std::size_t modulusLength) {
  Encrypted e = Encrypt(pair.blob, kPlain);
  ASSERT_EQ(e.result, 1);
  ASSERT_EQ(e.length, modulusLength);
  uint32_t length = e.length;
  ASSERT_EQ(Ktnlink().rsaDecrypt(e.data.data(), 0xDEADBEEF, pair.key.get(), &length), 1);
  ASSERT_EQ(length, kPlain.size());
  EXPECT_TRUE(std::equal(kPlain.begin(), kPlain.end(), e.data.begin()));
}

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
    EXPECT_EQ(ServerKeyBits(pair.blob), 2048u);
    EXPECT_TRUE(pair.provider);
    EXPECT_TRUE(pair.key);

    // The encryption acquires its own context, with or without a container.
    if (!containerExists) DeleteDefaultContainer();
    ExpectRoundTrip(pair, kModulusLength);
  }
}

// The default key container made unusable, as for a service account with
// no profile: it exists, so creating it fails, and its key (where Wine's
// provider keeps it: HKCU\Software\Wine\Crypto\RSA\<user>) denies every
// access, so opening it fails. The key's former security is restored
// through the handle kept for it.
class LockedDefaultContainer {
 public:
  LockedDefaultContainer() {
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, 0)) {
      CryptReleaseContext(provider, 0);
    }
    char user[256] = {};
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size)) return;
    const std::string path = std::string("Software\\Wine\\Crypto\\RSA\\") + user;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &key_) !=
        ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD length = sizeof old_;
    if (RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, old_, &length) != ERROR_SUCCESS) return;
    saved_ = true;
    SECURITY_DESCRIPTOR none;
    ACL empty;
    InitializeSecurityDescriptor(&none, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityDescriptorDacl(&none, TRUE, &empty, FALSE);
    if (RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, &none) != ERROR_SUCCESS) return;
    SetLastError(0xdeadbeef);
    const bool opens =
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, 0);
    if (opens) {
      CryptReleaseContext(provider, 0);
      return;
    }
    locked_ = true;
  }
  ~LockedDefaultContainer() {
    if (saved_) RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, old_);
    if (key_ != nullptr) RegCloseKey(key_);
  }
  LockedDefaultContainer(const LockedDefaultContainer&) = delete;
  LockedDefaultContainer& operator=(const LockedDefaultContainer&) = delete;

  bool locked() const { return locked_; }

 private:
  HKEY key_ = nullptr;
  alignas(DWORD) uint8_t old_[1024] = {};
  bool saved_ = false;
  bool locked_ = false;
};

// Where neither way of opening the default container works, both exports
// still work, in a verify-only context: the key pair and its round trip.
TEST_F(RsaKeys, WithoutAUsableDefaultContainerBothExportsWorkInAVerifyOnlyContext) {
  const LockedDefaultContainer locked;
  if (!locked.locked()) GTEST_SKIP() << "the platform did not let the test lock the container";
  const KeyPair pair = MakeKeyPair();
  ASSERT_EQ(pair.blob.size(), kBlobLength);
  ExpectRoundTrip(pair, kModulusLength);
  ExpectRoundTrip(ImportFixedKeyPair(), 128);
}

// The same station shown by a fake, where the platform ignores the lock
// above: the library's own calls of CryptAcquireContextA fail on the
// default container. Both exports try their two documented requests on it
// in their order, then a verify-only context, and work in that; where that
// fails too, they fail with its error and leave every out as it was.
TEST_F(RsaKeys, EachExportTriesItsTwoRequestsOnTheDefaultContainerThenAVerifyOnlyContext) {
  using test::NoDefaultContainer;
  const KeyPair fixed = ImportFixedKeyPair();
  const std::vector<DWORD> keyGenOrder = {0, CRYPT_NEWKEYSET, CRYPT_VERIFYCONTEXT};
  const std::vector<DWORD> encryptOrder = {CRYPT_NEWKEYSET, 0, CRYPT_VERIFYCONTEXT};
  for (const auto verify :
       {NoDefaultContainer::VerifyOnly::kWorks, NoDefaultContainer::VerifyOnly::kFails}) {
    const bool works = verify == NoDefaultContainer::VerifyOnly::kWorks;
    SCOPED_TRACE(works ? "verify-only context works" : "verify-only context fails too");
    NoDefaultContainer fake(Ktnlink().module.get(), verify);
    ASSERT_TRUE(fake.installed()) << "no import of CryptAcquireContextA in ktnlink.dll";

    std::array<uint8_t, 1024> blob;
    blob.fill(0xEE);
    uint32_t blobLength = 7;
    uintptr_t provider = 7;
    uintptr_t key = 7;
    SetLastError(0xDEADBEEF);
    const uint8_t made = Ktnlink().rsaKeyGen(blob.data(), &blobLength, &provider, &key);
    const DWORD keyGenError = GetLastError();
    EXPECT_EQ(fake.TakeFlags(), keyGenOrder);
    if (works) {
      ASSERT_EQ(made, 1);
      KeyPair pair;
      pair.provider.reset(provider);
      pair.key.reset(key);
      ASSERT_EQ(blobLength, kBlobLength);
      pair.blob.assign(blob.begin(), blob.begin() + blobLength);
      ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(pair, kModulusLength));
      EXPECT_EQ(fake.TakeFlags(), encryptOrder);
    } else {
      EXPECT_EQ(made, 0);
      EXPECT_EQ(keyGenError, NoDefaultContainer::kVerifyError) << std::hex << keyGenError;
      EXPECT_EQ(blobLength, 7u);
      EXPECT_EQ(provider, 7u);
      EXPECT_EQ(key, 7u);
      EXPECT_TRUE(std::all_of(blob.begin(), blob.end(), [](uint8_t b) { return b == 0xEE; }));
    }

    SetLastError(0xDEADBEEF);
    const Encrypted e = Encrypt(fixed.blob, kPlain);
    const DWORD encryptError = GetLastError();
    EXPECT_EQ(fake.TakeFlags(), encryptOrder);
    if (works) {
      ASSERT_EQ(e.result, 1);
      uint32_t length = e.length;
      Encrypted plain = e;
      ASSERT_EQ(Ktnlink().rsaDecrypt(plain.data.data(), 0, fixed.key.get(), &length), 1);
      EXPECT_TRUE(std::equal(kPlain.begin(), kPlain.end(), plain.data.begin()));
    } else {
      EXPECT_EQ(e.result, 0);
      EXPECT_EQ(encryptError, NoDefaultContainer::kVerifyError) << std::hex << encryptError;
      EXPECT_EQ(e.length, kPlain.size());
      EXPECT_TRUE(std::equal(kPlain.begin(), kPlain.end(), e.data.begin()));
    }
    EXPECT_TRUE(fake.defaultsOnly());
  }
}

TEST_F(RsaKeys, RoundTripWithTheFixedKey) {
  const KeyPair pair = ImportFixedKeyPair();
  ASSERT_TRUE(pair.key);
  ExpectRoundTrip(pair, 128);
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

// The library's own check refuses keys that cannot hide the data before
// the platform sees them: the thread's last error stays as it was. The
// platform refuses the rest, and its error reaches the caller.
TEST_F(RsaKeys, RefusalsLeaveDataAndCountAsTheyWere) {
  constexpr DWORD kUntouched = 0xDEADBEEF;
  const KeyPair pair = MakeKeyPair();
  const KeyPair fixed = ImportFixedKeyPair();
  std::vector<uint8_t> privateType = pair.blob;
  privateType[0] = 0x07;
  std::vector<uint8_t> exponentOne = fixed.blob;
  exponentOne[16] = 1;
  exponentOne[17] = exponentOne[18] = exponentOne[19] = 0;
  std::vector<uint8_t> version3 = fixed.blob;
  version3[1] = 3;
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> plain;
    DWORD error;
  };
  const Case cases[] = {
      {"empty blob", {}, kPlain, kUntouched},
      {"blob of text", std::vector<uint8_t>(kBlobLength, 'k'), kPlain, kUntouched},
      {"blob cut short", std::vector<uint8_t>(pair.blob.begin(), pair.blob.begin() + 100), kPlain,
       kUntouched},
      {"private key type", privateType, kPlain, kUntouched},
      {"exponent 1", exponentOne, kPlain, kUntouched},
      // Wine's provider refuses an unknown blob version as bad data.
      {"blob version 3", version3, kPlain, static_cast<DWORD>(NTE_BAD_DATA)},
      {"plain text too long", pair.blob, std::vector<uint8_t>(kModulusLength - 10, 0x5A),
       static_cast<DWORD>(NTE_BAD_LEN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<uint8_t, 4096> data;
    data.fill(0xEE);
    std::copy(c.plain.begin(), c.plain.end(), data.begin());
    const std::array<uint8_t, 4096> before = data;
    uint32_t length = static_cast<uint32_t>(c.plain.size());
    SetLastError(kUntouched);
    EXPECT_EQ(Ktnlink().rsaEncryptUsingKey(data.data(), c.blob.data(),
                                           static_cast<uint32_t>(c.blob.size()), &length),
              0);
    EXPECT_EQ(GetLastError(), c.error) << std::hex << GetLastError();
    EXPECT_EQ(length, c.plain.size());
    EXPECT_TRUE(data == before);
  }

  // A cipher text of zero decrypts to zero bytes, which lack the padding.
  std::array<uint8_t, kModulusLength> zero{};
  uint32_t length = kModulusLength;
  SetLastError(kUntouched);
  EXPECT_EQ(Ktnlink().rsaDecrypt(zero.data(), 0, pair.key.get(), &length), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA)) << std::hex << GetLastError();
  EXPECT_EQ(length, kModulusLength);
}

}  // namespace
}  // namespace ktn
