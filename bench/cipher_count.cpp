// Runs one workload of the cipher benchmarks a given number of times, for
// counting instructions under valgrind --tool=callgrind (see
// scripts/bench-native.sh --callgrind). Only RunWorkload is measured.
//   cipher_count <workload> <bytes> <times>
// The text cipher's workloads take FastestCipherPath(), the "plain-" ones
// the plain path.
#include <mcrypt.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ktnlink/rijndael.h"
#include "ktnlink/text_cipher.h"
#include "literal_rijndael.h"

namespace {

constexpr char kKeyText[] = "{0F3A2C1B-5D4E-4F60-8A9B-C1D2E3F40516}";

struct Workload {
  std::string name;
  std::size_t size;  // bytes of text, 0 for the block function
};

std::string Text(std::size_t length) {
  std::string text(length, ' ');
  // Since 7 and 95 share no factor, the text runs through all 95 printable characters before it
  // repeats, and it never holds a NUL: i = 14 gives 98 % 95 = 3, so 0x23.
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(0x20 + (i * 7) % 95);
  return text;
}

std::string Hex(std::size_t length) {
  std::array<char, ktn::kTextCipherBufferSize> output;
  ktn::TextCipher(Text(length), kKeyText, 1, output);
  // Takes the digits up to the first NUL in the buffer.
  return std::string(output.data());
}

}  // namespace

// The measured part. Block functions take two keys in turn.
extern "C" __attribute__((noinline)) void RunWorkload(const char* name, std::size_t size,
                                                      long times, MCRYPT mcrypt) {
  const std::string_view workload(name);
  std::array<uint8_t, 32> keys[2] = {{1, 2, 3}, {4, 5, 6}};
  std::array<uint8_t, 32> block{};
  static std::array<char, ktn::kTextCipherBufferSize> output;
  // Both inputs are made inside the measured function, whatever the workload, so their cost is
  // counted once per run and does not grow with times.
  const std::string text = Text(size);
  const std::string hex = Hex(size);
  // Rounded up to whole 32-byte blocks: 64 stays 64, 65 becomes 96, 0 stays 0.
  std::vector<uint8_t> buffer((size + 31) / 32 * 32);
  for (long n = 0; n < times; ++n) {
    // No call gets the key of the call before it, so Block256 cannot reuse its key schedule.
    const uint8_t* key = keys[n & 1].data();
    if (workload == "block256-encrypt") {
      ktn::rijndael::Block256(block.data(), key, 1);
    } else if (workload == "block256-decrypt") {
      ktn::rijndael::Block256(block.data(), key, 0);
    } else if (workload == "literal-encrypt") {
      ktn::bench::LiteralBlock256(block.data(), key, 1);
    } else if (workload == "literal-decrypt") {
      ktn::bench::LiteralBlock256(block.data(), key, 0);
    } else if (workload == "text-encrypt") {
      ktn::TextCipher(text, kKeyText, 1, output);
    } else if (workload == "text-decrypt") {
      ktn::TextCipher(hex, kKeyText, 0, output);
    } else if (workload == "plain-text-encrypt") {
      ktn::TextCipher(text, kKeyText, 1, output, ktn::CipherPath::kPlain);
    } else if (workload == "plain-text-decrypt") {
      ktn::TextCipher(hex, kKeyText, 0, output, ktn::CipherPath::kPlain);
    } else if (workload == "mcrypt-encrypt") {
      // mcrypt_generic encrypts in place, so the text must be put back for each pass; zeroing
      // first leaves the padding after it zero.
      std::memset(buffer.data(), 0, buffer.size());
      std::memcpy(buffer.data(), text.data(), size);
      mcrypt_generic(mcrypt, buffer.data(), static_cast<int>(buffer.size()));
    } else if (workload == "mcrypt-decrypt") {
      // Starts from the zeroed buffer and then decrypts its own last result, so no copying is
      // counted.
      mdecrypt_generic(mcrypt, buffer.data(), static_cast<int>(buffer.size()));
    }
  }
  // block starts at zero and each call works on the last one's result, so block256 and literal
  // runs of equal direction and times should print the same first byte. Being static, output reads
  // as 0 where no text cipher ran.
  std::printf("%s/%zu: %02x %02x\n", name, size, block[0], static_cast<uint8_t>(output[0]));
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <workload> <bytes> <times>\n", argv[0]);
    return 2;
  }
  char algorithm[] = "rijndael-256";
  char mode[] = "ecb";
  MCRYPT mcrypt = mcrypt_module_open(algorithm, nullptr, mode, nullptr);
  if (mcrypt == MCRYPT_FAILED) return 1;
  std::array<char, 32> key{};
  // The first 32 of the key text's 38 characters, with no NUL.
  std::memcpy(key.data(), kKeyText, key.size());
  // ECB takes no IV, hence the null. The key is set before RunWorkload, which keeps libmcrypt's
  // key setup out of the count.
  if (mcrypt_generic_init(mcrypt, key.data(), 32, nullptr) != 0) return 1;
  RunWorkload(argv[1], std::strtoul(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10),
              mcrypt);
  mcrypt_generic_deinit(mcrypt);
  mcrypt_module_close(mcrypt);
  return 0;
}
