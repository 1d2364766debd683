// Differential tests against an independent Rijndael: libmcrypt's
// "rijndael-128", "rijndael-192" and "rijndael-256" in ECB mode, which
// order bytes as the published definition does (first byte of a column in
// row 0). Many random keys, blocks and texts, from fixed seeds.
#include <mcrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "cipher_test_support.h"
#include "ktnlink/rijndael.h"
#include "ktnlink/text_cipher.h"

namespace ktn {
namespace {

using test::ToHex;
using Bytes = std::vector<uint8_t>;

// One libmcrypt module in ECB mode; the key is set for every call.
class Oracle {
 public:
  // The algorithm is taken by value and the mode kept in a local string because mcrypt_module_open
  // takes non-const char pointers, which data() on a const string or a literal would not give.
  explicit Oracle(std::string algorithm) {
    std::string mode = "ecb";
    module_.reset(mcrypt_module_open(algorithm.data(), nullptr, mode.data(), nullptr));
  }

  // Run uses the module without checking it, so each test asserts this before its first Encrypt or
  // Decrypt.
  bool ok() const { return module_ != nullptr && module_.get() != MCRYPT_FAILED; }

  Bytes Encrypt(const Bytes& key, Bytes data) { return Run(key, std::move(data), true); }
  Bytes Decrypt(const Bytes& key, Bytes data) { return Run(key, std::move(data), false); }

 private:
  struct Close {
    void operator()(MCRYPT module) const { mcrypt_module_close(module); }
  };

  // libmcrypt works in place on data, which is this call's own copy and becomes the result. In ECB
  // mode its length must be a whole number of blocks, so callers pad beforehand.
  Bytes Run(const Bytes& key, Bytes data, bool encrypt) {
    Bytes keyCopy = key;
    EXPECT_EQ(mcrypt_generic_init(module_.get(), keyCopy.data(), static_cast<int>(keyCopy.size()),
                                  nullptr),
              0);
    // Text and cipher lengths of zero do occur in the text cipher test; the empty buffer then
    // comes back unchanged.
    if (!data.empty()) {
      const int size = static_cast<int>(data.size());
      EXPECT_EQ(encrypt ? mcrypt_generic(module_.get(), data.data(), size)
                        : mdecrypt_generic(module_.get(), data.data(), size),
                0);
    }
    // Ends what mcrypt_generic_init began, so the next call can set another key on the same open
    // module.
    mcrypt_generic_deinit(module_.get());
    return data;
  }

  // MCRYPT is itself a pointer type, and unique_ptr wants the type pointed to.
  std::unique_ptr<std::remove_pointer_t<MCRYPT>, Close> module_;
};

// A low of 1 keeps zero bytes out, for data that is passed on as text. The distribution draws int
// because the standard does not allow it for 8-bit types.
Bytes RandomBytes(std::mt19937& random, std::size_t count, int low = 0) {
  std::uniform_int_distribution<int> byte(low, 255);
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
  return bytes;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(McryptOracle, Block256MatchesBothWays) {
  Oracle oracle("rijndael-256");
  ASSERT_TRUE(oracle.ok());
  std::mt19937 random(1);
  for (int n = 0; n < 5000; ++n) {
    const Bytes key = RandomBytes(random, 32);
    const Bytes plain = RandomBytes(random, 32);
    Bytes block = plain;
    rijndael::Block256(block.data(), key.data(), 1);
    ASSERT_EQ(ToHex(block), ToHex(oracle.Encrypt(key, plain)))
        << "encrypting " << ToHex(plain) << " under " << ToHex(key);

    // Decryption gets fresh random bytes instead of the block just encrypted, so it is compared
    // with the oracle on its own and not merely as the inverse of encryption.
    const Bytes cipher = RandomBytes(random, 32);
    block = cipher;
    rijndael::Block256(block.data(), key.data(), 0);
    ASSERT_EQ(ToHex(block), ToHex(oracle.Decrypt(key, cipher)))
        << "decrypting " << ToHex(cipher) << " under " << ToHex(key);
  }
}

TEST(McryptOracle, EveryBlockAndKeyLength) {
  std::mt19937 random(2);
  for (int Nb : {4, 6, 8}) {
    Oracle oracle("rijndael-" + std::to_string(32 * Nb));
    ASSERT_TRUE(oracle.ok());
    for (int Nk : {4, 6, 8}) {
      SCOPED_TRACE(testing::Message() << "Nb " << Nb << ", Nk " << Nk);
      for (int n = 0; n < 500; ++n) {
        const Bytes key = RandomBytes(random, 4 * Nk);
        const Bytes plain = RandomBytes(random, 4 * Nb);
        // EncryptBlock and DecryptBlock take only the block, so they rely on the lengths and key
        // set here. This must come first, and one expansion serves both directions.
        rijndael::ExpandKey(Nb, Nk, key.data());
        Bytes block = plain;
        rijndael::EncryptBlock(block.data());
        ASSERT_EQ(ToHex(block), ToHex(oracle.Encrypt(key, plain))) << "key " << ToHex(key);
        block = plain;
        rijndael::DecryptBlock(block.data());
        ASSERT_EQ(ToHex(block), ToHex(oracle.Decrypt(key, plain))) << "key " << ToHex(key);
      }
    }
  }
}

// The text cipher is ECB with zero padding, upper-case hex, a zero-padded
// key block, and zero bytes dropped after decryption.
TEST(McryptOracle, TextCipherIsEcb) {
  Oracle oracle("rijndael-256");
  ASSERT_TRUE(oracle.ok());
  std::mt19937 random(3);
  std::uniform_int_distribution<std::size_t> textLength(0, kMaxPlainText);
  std::uniform_int_distribution<std::size_t> keyLength(0, 40);
  std::uniform_int_distribution<std::size_t> cipherLength(0, kMaxCipherText / 2);
  std::uniform_int_distribution<int> coin(0, 1);
  std::array<char, kTextCipherBufferSize> output;
  for (int n = 0; n < 400; ++n) {
    const Bytes keyText = RandomBytes(random, keyLength(random), 1);
    Bytes key = keyText;
    // Cuts as well as pads: a 40-byte key text keeps its first 32 bytes, a 5-byte one gains 27
    // zeros. TextCipher gets the uncut keyText.
    key.resize(32, 0);
    const std::string_view keyView(reinterpret_cast<const char*>(keyText.data()), keyText.size());

    // Encryption: the text zero-padded to whole blocks.
    const std::size_t length = n < 70 ? static_cast<std::size_t>(n) : textLength(random);
    // The first 70 rounds take lengths 0 to 69 in turn, which crosses the block boundaries at 32
    // and 64; later rounds draw theirs at random.
    Bytes text = RandomBytes(random, length, 1);
    const std::string_view textView(reinterpret_cast<const char*>(text.data()), text.size());
    TextCipher(textView, keyView, 1, output);
    // Rounds up to whole blocks: 0 stays 0, 32 stays 32, 33 becomes 64. It must follow the
    // TextCipher call, since resizing may move the bytes textView points to.
    text.resize((length + 31) / 32 * 32, 0);
    ASSERT_EQ(std::string(output.data()), Upper(ToHex(oracle.Encrypt(key, text))))
        << "text length " << length << ", key " << ToHex(keyText);

    // Decryption of arbitrary cipher bytes, in either case.
    Bytes cipher = RandomBytes(random, cipherLength(random));
    const std::string hex = coin(random) != 0 ? Upper(ToHex(cipher)) : ToHex(cipher);
    TextCipher(hex, keyView, 0, output);
    // Padded only after the hex was made, so TextCipher receives the incomplete last block and has
    // to complete it itself.
    cipher.resize((cipher.size() + 31) / 32 * 32, 0);
    Bytes expected = oracle.Decrypt(key, cipher);
    // Zeros go from every position, not just the end, which also lets the result be compared as a
    // NUL-terminated string.
    std::erase(expected, 0);
    ASSERT_EQ(std::string(output.data()), std::string(expected.begin(), expected.end()))
        << "cipher " << hex << ", key " << ToHex(keyText);
  }
}

}  // namespace
}  // namespace ktn
