// The hex block-text cipher of the wire: 32-byte blocks, each enciphered on
// its own with Rijndael-256 under one key (ECB), written as upper-case hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ktn {

inline constexpr std::size_t kTextCipherBufferSize = 4096;
using TextCipherOutput = std::span<char, kTextCipherBufferSize>;

// Longest plain text encrypted (63 blocks) and longest cipher text read
// when decrypting (127 blocks); input beyond them is not read.
inline constexpr std::size_t kMaxPlainText = 2016;
inline constexpr std::size_t kMaxCipherText = 8128;

// direction nonzero: input is the plain text; output receives 64 hex
// characters per started 32-byte block, NUL-terminated.
// direction zero: input is hex cipher text; output receives the decrypted
// bytes with every zero byte dropped, NUL-terminated.
// The key is the first 32 bytes of keyText, padded with zero bytes.
// input and keyText end at their first NUL, if any, as C strings would.
// output is cleared first. When decrypting, input may lie in output: it is
// read completely before output is cleared. When encrypting, input MUST NOT
// overlap output: output is cleared before input is read.
// Expands the key into the block cipher's shared key schedule: one call at
// a time, like ktn_rnd. Takes FastestCipherPath().
void TextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                TextCipherOutput output);

// The cipher's byte work (the hex digits, the zero tests, the clear of the
// output) in two forms that give the same bytes: kPlain in general-purpose
// registers, for any processor; kSse2 16 bytes at a time, on x86 processors
// that have SSE2, which the DLLs' i686 baseline does not assume. The block
// cipher is the same in both.
enum class CipherPath { kPlain, kSse2 };

// kSse2 where the processor has it (asked once, when the library is
// loaded), else kPlain.
CipherPath FastestCipherPath();

// TextCipher through the given path, which MUST be kPlain or
// FastestCipherPath(): for the tests and benchmarks that compare the two.
void TextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                TextCipherOutput output, CipherPath path);

// The cipher's pieces, for a reader that decrypts a reply block by block as
// it arrives (reply_reader.h) and must read it exactly as TextCipher would;
// they take FastestCipherPath().
inline constexpr std::size_t kCipherBlockLength = 32;
inline constexpr std::size_t kHexBlockLength = 2 * kCipherBlockLength;
using CipherKey = std::array<uint8_t, 32>;

// The first 32 bytes of keyText up to any NUL, padded with zero bytes.
CipherKey MakeKeyBlock(std::string_view keyText);

// Reads hex into bytes, two characters each (a lone last one by itself):
// a pair's value is that of its leading hexadecimal digits, either case, 0
// when the first is none. Returns the number of bytes, (hex.size() + 1) / 2;
// bytes must have room for them.
std::size_t DecodeHex(std::string_view hex, uint8_t* bytes);

// Appends the nonzero bytes of a 32-byte block at out; returns the new end.
char* AppendNonzero(const uint8_t* block, char* out);

}  // namespace ktn
