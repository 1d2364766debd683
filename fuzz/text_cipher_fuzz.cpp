// Arbitrary bytes as cipher text (and as plain text) for the text cipher.
// Input: one byte n, then n % 41 bytes of key text, then the text.
// Checks: the output ends within its 4096 bytes and is cleared after the
// result; the plain path gives the same bytes as the library's own;
// decryption equals the reading rule applied character by
// character plus one block function call per block; in place equals
// separate; whatever decrypts (or is encrypted) comes back unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ktnlink/rijndael.h"
#include "ktnlink/text_cipher.h"

namespace {

using Buffer = std::array<char, ktn::kTextCipherBufferSize>;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The result, after checking its NUL and the cleared rest.
std::string Result(const Buffer& output) {
  const auto end = std::find(output.begin(), output.end(), '\0');
  Check(end != output.end());
  Check(std::all_of(end, output.end(), [](char c) { return c == '\0'; }));
  return std::string(output.begin(), end);
}

// Through the plain path and the library's own, which leave the same
// buffer.
std::string Run(std::string_view input, std::string_view key, int32_t direction) {
  Buffer output;
  output.fill('\x55');
  ktn::TextCipher(input, key, direction, output);
  Buffer plain;
  plain.fill('\x55');
  ktn::TextCipher(input, key, direction, plain, ktn::CipherPath::kPlain);
  Check(plain == output);
  return Result(output);
}

std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decryption as written out: pairs by their leading digits, zero-completed
// blocks, one ktn_rnd call per block, zero bytes dropped.
std::string ReferenceDecrypt(std::string_view hex, std::string_view keyText) {
  hex = UpToNul(hex.substr(0, ktn::kMaxCipherText));
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = Digit(hex[i]);
    const int low = i + 1 < hex.size() ? Digit(hex[i + 1]) : -1;
    bytes.push_back(static_cast<uint8_t>(high < 0 ? 0 : low < 0 ? high : high * 16 + low));
  }
  bytes.resize((bytes.size() + 31) / 32 * 32, 0);
  std::array<uint8_t, 32> key{};
  keyText = UpToNul(keyText.substr(0, 32));
  std::copy(keyText.begin(), keyText.end(), key.begin());
  std::string text;
  for (std::size_t pos = 0; pos < bytes.size(); pos += 32) {
    ktn::rijndael::Block256(bytes.data() + pos, key.data(), 0);
    for (std::size_t i = pos; i < pos + 32; ++i) {
      if (bytes[i] != 0) text += static_cast<char>(bytes[i]);
    }
  }
  return text;
}

void CheckRoundTrip(std::string_view text, std::string_view key) {
  text = UpToNul(text.substr(0, ktn::kMaxPlainText));
  const std::string hex = Run(text, key, 1);
  Check(hex.size() == (text.size() + 31) / 32 * 64);
  Check(std::all_of(hex.begin(), hex.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
  Check(Run(hex, key, 0) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keyLength = std::min<std::size_t>(data[0] % 41, size - 1);
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view key = all.substr(0, keyLength);
  const std::string_view text = all.substr(keyLength);

  // Decryption, into a separate buffer: the input view has no NUL after it.
  const std::string plain = Run(text, key, 0);
  Check(plain.find('\0') == std::string::npos);
  Check(plain.size() <= 4064);
  Check(plain == ReferenceDecrypt(text, key));

  // In place, with the input in the output buffer.
  const std::string_view inPlace = text.substr(0, ktn::kTextCipherBufferSize - 1);
  Buffer buffer{};
  std::copy(inPlace.begin(), inPlace.end(), buffer.begin());
  ktn::TextCipher(std::string_view(buffer.data(), inPlace.size()), key, 0, buffer);
  Check(Result(buffer) == Run(inPlace, key, 0));

  // What decrypted, and the input as plain text, come back unchanged.
  CheckRoundTrip(plain, key);
  CheckRoundTrip(text, key);
  return 0;
}
