// The hex block-text cipher of the wire: 32-byte blocks, each enciphered on
// its own with Rijndael-256 under one key (ECB), written as upper-case hex.
#pragma once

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
// a time, like ktn_rnd.
void TextCipher(std::string_view input, std::string_view keyText, int32_t direction,
                TextCipherOutput output);

}  // namespace ktn
