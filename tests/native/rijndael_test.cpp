// The block cipher against published known answers (AES, and Rijndael with
// the wider blocks), the exported block function's direction rule, aliasing
// of block and key, and round trips for every block and key length.
#include "ktnlink/rijndael.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <random>
#include <sstream>

#include "cipher_test_support.h"

namespace ktn::rijndael {
namespace {

using test::FromHex;
using test::KnownAnswer;
using test::ToHex;

// ExpandKey for the case's lengths, then EncryptBlock and DecryptBlock.
void CheckKnownAnswer(const KnownAnswer& c) {
  SCOPED_TRACE(c.name);
  const std::vector<uint8_t> key = FromHex(c.key);
  const std::vector<uint8_t> plain = FromHex(c.plain);
  const std::vector<uint8_t> cipher = FromHex(c.cipher);
  ASSERT_FALSE(key.empty() || plain.empty() || cipher.empty()) << "malformed case";
  ASSERT_EQ(plain.size(), cipher.size());

  ExpandKey(static_cast<int>(plain.size() / 4), static_cast<int>(key.size() / 4), key.data());
  std::vector<uint8_t> block = plain;
  EncryptBlock(block.data());
  EXPECT_EQ(ToHex(block), ToHex(cipher)) << "encryption";
  block = cipher;
  DecryptBlock(block.data());
  EXPECT_EQ(ToHex(block), ToHex(plain)) << "decryption";
}

// FIPS-197 Appendix C: the 128-bit block under each key length.
const KnownAnswer kFips197[] = {
    {"AES-128 (C.1)", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192 (C.2)", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256 (C.3)", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

std::vector<KnownAnswer> LoadVectors() {
  std::ifstream file(KTN_TEST_DATA "/rijndael_vectors.txt");
  std::vector<KnownAnswer> cases;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    KnownAnswer c;
    fields >> c.key >> c.plain >> c.cipher;
    c.name = "rijndael_vectors.txt:" + std::to_string(number);
    cases.push_back(c);
  }
  return cases;
}

// The 256-bit block under the 256-bit key, through the exported function.
std::vector<KnownAnswer> Vectors256() {
  std::vector<KnownAnswer> cases;
  for (const KnownAnswer& c : LoadVectors()) {
    if (c.key.size() == 64 && c.plain.size() == 64) cases.push_back(c);
  }
  return cases;
}

std::array<uint8_t, 32> Bytes32(const std::string& hex) {
  const std::vector<uint8_t> bytes = FromHex(hex);
  std::array<uint8_t, 32> out{};
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), out.begin());
  return out;
}

TEST(Rijndael, Fips197AppendixC) {
  for (const KnownAnswer& c : kFips197) CheckKnownAnswer(c);
}

TEST(Rijndael, WideBlockVectors) {
  const std::vector<KnownAnswer> cases = LoadVectors();
  ASSERT_GE(cases.size(), 12u) << "tests/data/rijndael_vectors.txt not read";
  for (const KnownAnswer& c : cases) CheckKnownAnswer(c);
}

TEST(Rijndael, Block256KnownAnswers) {
  const std::vector<KnownAnswer> cases = Vectors256();
  ASSERT_GE(cases.size(), 7u);
  for (const KnownAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<uint8_t, 32> key = Bytes32(c.key);
    std::array<uint8_t, 32> block = Bytes32(c.plain);
    Block256(block.data(), key.data(), 1);
    EXPECT_EQ(ToHex(block.data(), 32), c.cipher);
    Block256(block.data(), key.data(), 0);
    EXPECT_EQ(ToHex(block.data(), 32), c.plain);
  }
}

// Only the low byte of direction counts: nonzero encrypts, zero decrypts.
TEST(Rijndael, Block256DirectionIsTheLowByte) {
  const std::string keyHex = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
  const std::string plainHex = "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8";
  const std::string cipherHex = "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a";
  struct Case {
    int32_t direction;
    bool encrypts;
  };
  const Case cases[] = {{1, true},          {0x101, true}, {0xFF, true}, {-1, true},
                        {0x80, true},       {0, false},    {256, false}, {0x7FFFFF00, false},
                        {INT32_MIN, false}, {-256, false}};
  const std::array<uint8_t, 32> key = Bytes32(keyHex);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << std::hex << c.direction);
    std::array<uint8_t, 32> block = Bytes32(c.encrypts ? plainHex : cipherHex);
    Block256(block.data(), key.data(), c.direction);
    EXPECT_EQ(ToHex(block.data(), 32), c.encrypts ? cipherHex : plainHex);
  }
}

// With block and key the same 32 bytes, the key is taken whole first.
TEST(Rijndael, Block256BlockMayBeTheKey) {
  const std::string same = "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8";
  std::array<uint8_t, 32> buffer = Bytes32(same);
  Block256(buffer.data(), buffer.data(), 1);
  EXPECT_EQ(ToHex(buffer.data(), 32),
            "f039ced1578eee040835cd86f2e2150fa42ca2610a865a542c00e5f2a495d5f4");

  buffer = Bytes32(same);
  Block256(buffer.data(), buffer.data(), 0);
  std::array<uint8_t, 32> separate = Bytes32(same);
  const std::array<uint8_t, 32> key = Bytes32(same);
  Block256(separate.data(), key.data(), 0);
  EXPECT_EQ(ToHex(buffer.data(), 32), ToHex(separate.data(), 32));
}

TEST(Rijndael, RoundTripEveryBlockAndKeyLength) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int Nb : {4, 6, 8}) {
    for (int Nk : {4, 6, 8}) {
      SCOPED_TRACE(testing::Message() << "Nb " << Nb << ", Nk " << Nk);
      for (int n = 0; n < 200; ++n) {
        std::vector<uint8_t> key(4 * Nk);
        std::vector<uint8_t> plain(4 * Nb);
        for (uint8_t& b : key) b = static_cast<uint8_t>(byte(random));
        for (uint8_t& b : plain) b = static_cast<uint8_t>(byte(random));
        ExpandKey(Nb, Nk, key.data());
        std::vector<uint8_t> block = plain;
        EncryptBlock(block.data());
        EXPECT_NE(block, plain);
        DecryptBlock(block.data());
        ASSERT_EQ(ToHex(block), ToHex(plain)) << "key " << ToHex(key);
      }
    }
  }
}

// The key schedule is the library's: block operations after ktn_rnd's
// function use the key of its last call, whatever was expanded before.
TEST(Rijndael, BlockOperationsUseTheLastKeySchedule) {
  const std::array<uint8_t, 32> key =
      Bytes32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::vector<uint8_t> aesKey = FromHex("000102030405060708090a0b0c0d0e0f");
  ExpandKey(4, 4, aesKey.data());
  std::array<uint8_t, 32> first{};
  Block256(first.data(), key.data(), 0);

  std::array<uint8_t, 32> block =
      Bytes32("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EncryptBlock(block.data());
  EXPECT_EQ(ToHex(block.data(), 32),
            "86632a22a5f7f50f4f254acd6ea413dc1dbffa33cf7f0aa7f1a0c605464ab0bd");
  EncryptBlock(first.data());
  EXPECT_EQ(ToHex(first.data(), 32), ToHex(std::array<uint8_t, 32>{}.data(), 32));
}

// An expansion never reuses the schedule of other lengths, even when the
// key bytes agree: the 256-bit key here begins with the AES-128 key and
// continues with its expansion (FIPS-197 A.1), so the first eight schedule
// words of both are the same.
TEST(Rijndael, ScheduleFollowsTheLengths) {
  const std::vector<uint8_t> key128 = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::vector<uint8_t> key256 =
      FromHex("2b7e151628aed2a6abf7158809cf4f3ca0fafe1788542cb123a339392a6c7605");
  auto encrypt = [](int Nb, int Nk, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> block(4 * Nb, 0x5A);
    ExpandKey(Nb, Nk, key.data());
    EncryptBlock(block.data());
    return ToHex(block);
  };
  const std::vector<uint8_t> zeros(32, 0);
  encrypt(8, 8, zeros);
  const std::string fresh4x8 = encrypt(4, 8, key256);
  encrypt(8, 8, zeros);
  const std::string fresh8x8 = encrypt(8, 8, key256);

  encrypt(4, 4, key128);
  EXPECT_EQ(encrypt(4, 8, key256), fresh4x8);
  EXPECT_EQ(encrypt(8, 8, key256), fresh8x8);
  EXPECT_EQ(encrypt(4, 8, key256), fresh4x8);
}

}  // namespace
}  // namespace ktn::rijndael
