// The hex block-text cipher: known answers, block structure against the
// block function, the key block, the hex-reading rules, in-place decryption
// and the bounds on input and output.
#include "ktnlink/text_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cipher_test_support.h"
#include "ktnlink/rijndael.h"

namespace ktn {
namespace {

using Buffer = std::array<char, kTextCipherBufferSize>;

// The paths this processor runs: the plain one, and SSE2 where it has it.
std::vector<CipherPath> Paths() {
  std::vector<CipherPath> paths = {CipherPath::kPlain};
  if (FastestCipherPath() != CipherPath::kPlain) paths.push_back(FastestCipherPath());
  return paths;
}

const char* Name(CipherPath path) { return path == CipherPath::kPlain ? "plain" : "SSE2"; }

// Runs the cipher through every path, each into a buffer full of junk, and
// returns the result; checks that the result is NUL-terminated and
// everything after it cleared, and that the paths leave the same buffer.
std::string Run(std::string_view input, std::string_view keyText, int32_t direction) {
  std::optional<Buffer> first;
  for (const CipherPath path : Paths()) {
    Buffer output;
    output.fill('X');
    TextCipher(input, keyText, direction, output, path);
    const auto end = std::find(output.begin(), output.end(), '\0');
    EXPECT_NE(end, output.end()) << Name(path) << ": no NUL in the output";
    EXPECT_TRUE(std::all_of(end, output.end(), [](char c) { return c == '\0'; }))
        << Name(path) << ": output not cleared past the result";
    if (!first) {
      first = output;
    } else {
      EXPECT_TRUE(output == *first) << Name(path) << " and plain paths differ";
    }
  }
  // The path the library takes by itself is one of them.
  Buffer output;
  TextCipher(input, keyText, direction, output);
  EXPECT_TRUE(output == *first) << "the default path differs";
  return std::string(first->data());
}

std::string Encrypt(std::string_view text, std::string_view key) { return Run(text, key, 1); }
std::string Decrypt(std::string_view hex, std::string_view key) { return Run(hex, key, 0); }

std::string RandomText(std::mt19937& random, std::size_t length) {
  std::uniform_int_distribution<int> byte(1, 255);  // no NUL: it would end the text
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>(byte(random));
  return text;
}

std::array<uint8_t, 32> KeyBlock(std::string_view keyText) {
  std::array<uint8_t, 32> key{};
  std::copy_n(keyText.begin(), std::min<std::size_t>(keyText.size(), 32), key.begin());
  return key;
}

// What one ktn_rnd call per block gives for a block of bytes, as hex.
std::string EncryptedBlockHex(std::string_view chunk, std::string_view keyText) {
  std::array<uint8_t, 32> block{};
  std::copy(chunk.begin(), chunk.end(), block.begin());
  const std::array<uint8_t, 32> key = KeyBlock(keyText);
  rijndael::Block256(block.data(), key.data(), 1);
  std::string hex = test::ToHex(block.data(), block.size());
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// What decrypting these cipher bytes (zero-completed to whole blocks) gives.
std::string DecryptedBytes(std::vector<uint8_t> bytes, std::string_view keyText) {
  bytes.resize((bytes.size() + 31) / 32 * 32, 0);
  const std::array<uint8_t, 32> key = KeyBlock(keyText);
  std::string text;
  for (std::size_t pos = 0; pos < bytes.size(); pos += 32) {
    rijndael::Block256(bytes.data() + pos, key.data(), 0);
    for (std::size_t i = pos; i < pos + 32; ++i) {
      if (bytes[i] != 0) text += static_cast<char>(bytes[i]);
    }
  }
  return text;
}

constexpr std::string_view kSessionKey = "{0F3A2C1B-5D4E-4F60-8A9B-C1D2E3F40516}";

TEST(TextCipher, KnownAnswers) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {"Hello, station!", "CE823A4798355F1A4F03DACF287EF06568BDB1234A6C73FE8D1A7060B21BB74F"},
      {"A text of forty bytes, two blocks long..",
       "3BB2AC8C0AD59C20362030598F4369FC4A0C6DF2764FC110C00AEF8B9B6BE7A5"
       "40C5FB6901FDD0931C69E66D732593C5BD4233F4E4E1359521F7D44114F5E043"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encrypt(c.text, kSessionKey), c.hex);
    EXPECT_EQ(Decrypt(c.hex, kSessionKey), c.text);
  }
}

// 64 upper-case hex digits per started block; decryption gives the text back.
TEST(TextCipher, LengthsAndRoundTrip) {
  struct Case {
    std::size_t length;
    std::size_t hexLength;
  };
  const Case cases[] = {{0, 0},    {1, 64},   {31, 64},   {32, 64},     {33, 128},
                        {64, 128}, {65, 192}, {255, 512}, {2015, 4032}, {2016, 4032}};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    const std::string text = RandomText(random, c.length);
    const std::string hex = Encrypt(text, kSessionKey);
    EXPECT_EQ(hex.size(), c.hexLength);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char d) {
      return (d >= '0' && d <= '9') || (d >= 'A' && d <= 'F');
    })) << hex;
    EXPECT_EQ(Decrypt(hex, kSessionKey), text);
  }
}

// Each 64-digit group is one block function call on the zero-padded block
// under the zero-padded first 32 bytes of the key text.
TEST(TextCipher, EveryBlockIsOneBlockFunctionCall) {
  const std::string_view keys[] = {"", "abc", "0123456789abcdef0123456789abcdef", kSessionKey};
  std::mt19937 random(11);
  const std::string text = RandomText(random, 70);
  for (std::string_view key : keys) {
    SCOPED_TRACE(key);
    const std::string hex = Encrypt(text, key);
    ASSERT_EQ(hex.size(), 192u);
    for (std::size_t block = 0; block < 3; ++block) {
      EXPECT_EQ(hex.substr(64 * block, 64),
                EncryptedBlockHex(std::string_view(text).substr(32 * block, 32), key))
          << "block " << block;
    }
  }
}

TEST(TextCipher, EqualBlocksGiveEqualGroups) {
  const std::string text = std::string(64, 'A') + "B";
  const std::string hex = Encrypt(text, kSessionKey);
  ASSERT_EQ(hex.size(), 192u);
  EXPECT_EQ(hex.substr(0, 64), hex.substr(64, 64));
  EXPECT_NE(hex.substr(0, 64), hex.substr(128, 64));
}

TEST(TextCipher, OnlyTheFirst32KeyBytesCount) {
  const std::string key32 = "0123456789abcdef0123456789abcdef";
  const std::string text = "Some text to protect, longer than one block.";
  const std::string hex = Encrypt(text, key32);
  for (const std::string& key : {key32 + "X", key32 + "something else"}) {
    EXPECT_EQ(Encrypt(text, key), hex);
    EXPECT_EQ(Decrypt(hex, key), text);
  }
  EXPECT_NE(Encrypt(text, key32.substr(0, 31) + "X"), hex);
}

// Input and key text end at a NUL, as the C strings the wire code hands in.
TEST(TextCipher, NulEndsInputAndKey) {
  using namespace std::string_literals;
  EXPECT_EQ(Encrypt("abc\0def"s, kSessionKey), Encrypt("abc", kSessionKey));
  EXPECT_EQ(Encrypt("abc", "key\0more"s), Encrypt("abc", "key"));
  // A NUL anywhere in the first 32 bytes of a longer key text, the first
  // and the last of them included.
  for (const std::size_t nul : {0u, 1u, 15u, 16u, 31u}) {
    std::string keyText(kSessionKey);
    keyText[nul] = '\0';
    EXPECT_EQ(Encrypt("abc", keyText), Encrypt("abc", kSessionKey.substr(0, nul))) << nul;
  }
  const std::string hex = Encrypt("abc", kSessionKey);
  EXPECT_EQ(Decrypt(hex + "\0FFFF"s, kSessionKey), "abc");
  // A NUL as the lone character after the pairs ends the text there too.
  EXPECT_EQ(Decrypt(hex + "\0"s, kSessionKey), "abc");
  EXPECT_EQ(Decrypt(hex + hex.substr(0, 7) + "\0"s, kSessionKey),
            Decrypt(hex + hex.substr(0, 7), kSessionKey));
}

TEST(TextCipher, LowerCaseCipherText) {
  const std::string text = "Lower-case digits decrypt like upper-case ones.";
  std::string hex = Encrypt(text, kSessionKey);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Decrypt(hex, kSessionKey), text);
}

// Pairs read as base-16 numbers by their leading digits; a lone last
// character on its own; the bytes completed with zeros to whole blocks.
TEST(TextCipher, HexReadingRules) {
  struct Case {
    std::string_view hex;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"AB0C", {0xAB, 0x0C}}, {"ABC", {0xAB, 0x0C}},  // odd length: the last digit alone
      {"ab0c", {0xAB, 0x0C}}, {"1G", {0x01}},         // second character no digit: the first alone
      {"fZ", {0x0F}},         {"0x", {0x00}},
      {"G1", {0x00}},  // first character no digit: 0
      {" 1", {0x00}},         {"+1", {0x00}},
      {"-1", {0x00}},         {"Z", {0x00}},  // a lone non-digit
      {"7", {0x07}},          {"1G2H3", {0x01, 0x02, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Decrypt(c.hex, kSessionKey), DecryptedBytes(c.bytes, kSessionKey));
  }
  // 33 bytes: the second block is one byte and 31 zeros.
  std::vector<uint8_t> bytes(33);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0x40});
  EXPECT_EQ(Decrypt(test::ToHex(bytes), kSessionKey), DecryptedBytes(bytes, kSessionKey));
}

// The reading rule, character by character, for comparison.
std::vector<uint8_t> ReadByRule(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = i + 1 < hex.size() ? digit(hex[i + 1]) : -1;
    bytes.push_back(static_cast<uint8_t>(high < 0 ? 0 : low < 0 ? high : high * 16 + low));
  }
  return bytes;
}

// One character that is no digit, at every place of the first groups of a
// long cipher text, each with a byte value next to a digit range.
TEST(TextCipher, NonDigitsInsideLongCipherText) {
  std::mt19937 random(13);
  const std::string valid = Encrypt(RandomText(random, 40), kSessionKey);  // 128 digits
  const char strays[] = {'/',    ':',    '@',    'G',    '`',    'g',    ' ',    'x',
                         '\x01', '\x11', '\x7f', '\x80', '\xb0', '\xc1', '\xe6', '\xff'};
  for (std::size_t place = 0; place < 20; ++place) {
    for (char stray : strays) {
      std::string hex = valid;
      hex[place] = stray;
      SCOPED_TRACE(testing::Message() << "place " << place << ", char " << int{stray});
      ASSERT_EQ(Decrypt(hex, kSessionKey), DecryptedBytes(ReadByRule(hex), kSessionKey));
    }
  }
}

// Every zero byte of the deciphered blocks is dropped, not only the padding.
TEST(TextCipher, ZeroBytesAreDropped) {
  const std::string block("ab\0cd\0\0ef", 9);
  const std::string hex = EncryptedBlockHex(block, kSessionKey);
  EXPECT_EQ(Decrypt(hex, kSessionKey), "abcdef");
  EXPECT_EQ(Decrypt(hex + hex, kSessionKey), "abcdefabcdef");
}

TEST(TextCipher, DecryptionInPlaceEqualsSeparate) {
  std::mt19937 random(3);
  std::vector<std::string> inputs = {Encrypt(RandomText(random, 100), kSessionKey),
                                     Encrypt(RandomText(random, 2016), kSessionKey), "abc", ""};
  // Cipher text filling the buffer but for its NUL, with odd length.
  std::string junk(4095, '\0');
  std::uniform_int_distribution<int> digit(0, 15);
  for (char& c : junk) c = "0123456789abcdef"[digit(random)];
  inputs.push_back(junk);
  for (const CipherPath path : Paths()) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(testing::Message() << Name(path) << ", " << input.size());
      Buffer buffer{};
      std::copy(input.begin(), input.end(), buffer.begin());
      TextCipher(std::string_view(buffer.data(), input.size()), kSessionKey, 0, buffer, path);
      EXPECT_EQ(buffer.back(), '\0');
      EXPECT_EQ(std::string(buffer.data()), Decrypt(input, kSessionKey));
    }
  }
}

// Random texts, cipher texts and keys through both paths (Run compares
// them): lengths around the blocks and the 16-byte steps, a NUL or a
// character that is no digit anywhere, odd lengths, deciphered blocks with
// and without zero bytes.
TEST(TextCipher, PathsAgree) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::uniform_int_distribution<int> digit(0, 15);
  auto Spoil = [&](std::string& text, char stray) {
    if (!text.empty())
      text[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random)] = stray;
  };
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    const std::size_t length = round < 400 ? round % 100 : 1980 + round % 60;
    std::string key(round % 41, '\0');
    for (char& c : key) c = static_cast<char>(anyByte(random));
    std::string text = RandomText(random, length);
    std::string hex = Encrypt(text, key);
    Decrypt(hex, key);
    // Digits at random, each character in either case, of any length.
    std::string digits(2 * length + round % 3, '\0');
    for (char& c : digits) c = "0123456789abcdefABCDEF"[digit(random) + (anyByte(random) & 1) * 6];
    Decrypt(digits, key);
    switch (round % 4) {
      case 0:
        Spoil(text, '\0');
        Spoil(hex, '\0');
        break;
      case 1:
        Spoil(hex, static_cast<char>(anyByte(random)));
        break;
      case 2:  // a NUL as the lone last character, and one before it
        hex += '\0';
        digits += std::string(1, '\0') + "A";
        break;
      default:
        Spoil(digits, 'g');
        break;
    }
    Encrypt(text, key);
    Decrypt(hex, key);
    Decrypt(digits, key);
  }
}

// Past the limits nothing more is read, and the output keeps its NUL.
TEST(TextCipher, OverlongInputIsBounded) {
  std::mt19937 random(5);
  const std::string text = RandomText(random, 3000);
  const std::string hex = Encrypt(text, kSessionKey);
  EXPECT_EQ(hex.size(), 4032u);
  EXPECT_EQ(hex, Encrypt(std::string_view(text).substr(0, kMaxPlainText), kSessionKey));

  std::string cipher(9001, '\0');
  std::uniform_int_distribution<int> digit(0, 15);
  for (char& c : cipher) c = "0123456789ABCDEF"[digit(random)];
  const std::string plain = Decrypt(cipher, kSessionKey);
  EXPECT_LE(plain.size(), 4064u);
  EXPECT_EQ(plain, Decrypt(std::string_view(cipher).substr(0, kMaxCipherText), kSessionKey));
  EXPECT_NE(plain, Decrypt(std::string_view(cipher).substr(0, kMaxCipherText - 64), kSessionKey));
}

// The cipher leaves the block function's key schedule at the call's key.
TEST(TextCipher, LeavesTheKeyScheduleOfTheCall) {
  Encrypt("text", "the key text");
  std::array<uint8_t, 32> block{};
  rijndael::EncryptBlock(block.data());
  std::string hex = EncryptedBlockHex(std::string_view(), "the key text");
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(test::ToHex(block.data(), 32), hex);
}

}  // namespace
}  // namespace ktn
