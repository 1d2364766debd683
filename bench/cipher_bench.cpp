// The block function and the text cipher, each beside a reference doing the
// same work in the same run:
//   Block256 against LiteralBlock256 (tables and both key schedules rebuilt
//   on every call), per call, both directions;
//   TextCipher against libmcrypt's rijndael-256 in ECB mode with its key set
//   once, on 64, 256 and 2016 bytes of text. The plain "Mcrypt" references
//   do the block encryption only; the "McryptHex" ones also format (or
//   read) the hex digits, as TextCipher does. TextCipher's "NewKey" runs
//   change the key on every call, as each transaction does.
#include <benchmark/benchmark.h>
#include <mcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"
#include "ktnlink/rijndael.h"
#include "ktnlink/text_cipher.h"
#include "literal_rijndael.h"

namespace {

using Block = std::array<uint8_t, 32>;

// The machine's timings are noisy: the runs are repeated and interleaved,
// and the best of each is reported beside the median.
double Minimum(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}
#define KTN_BENCHMARK(function) BENCHMARK(function)->ComputeStatistics("min", Minimum)

const Block kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15,
                    0x88, 0x09, 0xcf, 0x4f, 0x3c, 0x76, 0x2e, 0x71, 0x60, 0xf3, 0x8b,
                    0x4d, 0xa5, 0x6a, 0x78, 0x4d, 0x90, 0x45, 0x19, 0x0c, 0xfe};

constexpr char kKeyText[] = "{0F3A2C1B-5D4E-4F60-8A9B-C1D2E3F40516}";

using BlockFunction = void (*)(uint8_t*, const uint8_t*, int32_t);

// Two keys taken in turn, so that every call expands its key: the block
// function keeps the schedule of an unchanged key.
void RunBlockFunction(benchmark::State& state, BlockFunction function, int32_t direction) {
  Block otherKey = kKey;
  otherKey[0] ^= 1;
  const Block* keys[2] = {&kKey, &otherKey};
  // Both implementations must agree before their speeds mean anything.
  for (const Block* key : keys) {
    Block ours{}, literal{};
    ktn::rijndael::Block256(ours.data(), key->data(), direction);
    ktn::bench::LiteralBlock256(literal.data(), key->data(), direction);
    if (ours != literal) {
      state.SkipWithError("the literal reference disagrees");
      return;
    }
  }
  Block block{};
  std::size_t turn = 0;
  for (auto _ : state) {
    function(block.data(), keys[turn]->data(), direction);
    turn ^= 1;
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Block256Encrypt(benchmark::State& state) {
  RunBlockFunction(state, ktn::rijndael::Block256, 1);
}
void BM_LiteralEncrypt(benchmark::State& state) {
  RunBlockFunction(state, ktn::bench::LiteralBlock256, 1);
}
void BM_Block256Decrypt(benchmark::State& state) {
  RunBlockFunction(state, ktn::rijndael::Block256, 0);
}
void BM_LiteralDecrypt(benchmark::State& state) {
  RunBlockFunction(state, ktn::bench::LiteralBlock256, 0);
}
KTN_BENCHMARK(BM_Block256Encrypt);
KTN_BENCHMARK(BM_LiteralEncrypt);
KTN_BENCHMARK(BM_Block256Decrypt);
KTN_BENCHMARK(BM_LiteralDecrypt);

std::string PlainText(std::size_t length) {
  std::mt19937 random(static_cast<unsigned>(length));
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  std::string text(length, ' ');
  for (char& c : text) c = static_cast<char>(printable(random));
  return text;
}

std::string CipherText(std::size_t length) {
  std::array<char, ktn::kTextCipherBufferSize> output;
  ktn::TextCipher(PlainText(length), kKeyText, 1, output);
  return std::string(output.data());
}

// The same key text on every call, as libmcrypt's key set once; the
// NewKey variants take two key texts in turn, so every call expands its key.
void RunTextCipher(benchmark::State& state, int32_t direction, bool newKey) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const std::string input = direction != 0 ? PlainText(length) : CipherText(length);
  std::string otherKey = kKeyText;
  otherKey[1] ^= 1;
  const std::string_view keys[2] = {kKeyText, newKey ? std::string_view(otherKey) : kKeyText};
  std::array<char, ktn::kTextCipherBufferSize> output;
  std::size_t turn = 0;
  for (auto _ : state) {
    ktn::TextCipher(input, keys[turn], direction, output);
    turn ^= 1;
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_TextCipherEncrypt(benchmark::State& state) { RunTextCipher(state, 1, false); }
void BM_TextCipherDecrypt(benchmark::State& state) { RunTextCipher(state, 0, false); }
void BM_TextCipherEncryptNewKey(benchmark::State& state) { RunTextCipher(state, 1, true); }
void BM_TextCipherDecryptNewKey(benchmark::State& state) { RunTextCipher(state, 0, true); }

// libmcrypt's module with the key block set once, outside the timing.
class Mcrypt {
 public:
  Mcrypt() {
    char algorithm[] = "rijndael-256";
    char mode[] = "ecb";
    module_ = mcrypt_module_open(algorithm, nullptr, mode, nullptr);
    if (!ok()) return;
    std::array<char, 32> key{};
    std::memcpy(key.data(), kKeyText, key.size());
    initialised_ = mcrypt_generic_init(module_, key.data(), 32, nullptr) == 0;
  }
  ~Mcrypt() {
    if (!ok()) return;
    if (initialised_) mcrypt_generic_deinit(module_);
    mcrypt_module_close(module_);
  }
  Mcrypt(const Mcrypt&) = delete;
  Mcrypt& operator=(const Mcrypt&) = delete;

  bool ok() const { return module_ != MCRYPT_FAILED; }
  bool ready() const { return ok() && initialised_; }
  MCRYPT get() const { return module_; }

 private:
  MCRYPT module_ = MCRYPT_FAILED;
  bool initialised_ = false;
};

// Encryption: copy the text into zero-padded blocks, encrypt them; with
// hex, also write two digits per byte and the NUL.
void RunMcryptEncrypt(benchmark::State& state, bool hex) {
  Mcrypt mcrypt;
  if (!mcrypt.ready()) {
    state.SkipWithError("libmcrypt rijndael-256 not available");
    return;
  }
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const std::string text = PlainText(length);
  const std::size_t padded = (length + 31) / 32 * 32;
  std::vector<uint8_t> buffer(padded);
  std::array<char, ktn::kTextCipherBufferSize> output;
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.data(), length);
    std::memset(buffer.data() + length, 0, padded - length);
    mcrypt_generic(mcrypt.get(), buffer.data(), static_cast<int>(padded));
    if (hex) {
      *ktn::hex::Encode(buffer, output.data()) = '\0';
      benchmark::DoNotOptimize(output.data());
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Decryption: with hex, read the digits into bytes first; decrypt; keep
// the nonzero bytes.
void RunMcryptDecrypt(benchmark::State& state, bool hex) {
  Mcrypt mcrypt;
  if (!mcrypt.ready()) {
    state.SkipWithError("libmcrypt rijndael-256 not available");
    return;
  }
  const std::string cipherHex = CipherText(static_cast<std::size_t>(state.range(0)));
  const std::size_t padded = cipherHex.size() / 2;
  std::vector<uint8_t> cipher(padded);
  ktn::hex::DecodePairs(cipherHex.data(), padded, cipher.data());
  std::vector<uint8_t> buffer(padded);
  std::array<char, ktn::kTextCipherBufferSize> output;
  for (auto _ : state) {
    if (hex) {
      ktn::hex::DecodePairs(cipherHex.data(), padded, buffer.data());
    } else {
      std::memcpy(buffer.data(), cipher.data(), padded);
    }
    mdecrypt_generic(mcrypt.get(), buffer.data(), static_cast<int>(padded));
    std::size_t written = 0;
    for (uint8_t byte : buffer) {
      if (byte != 0) output[written++] = static_cast<char>(byte);
    }
    output[written] = '\0';
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_McryptEncrypt(benchmark::State& state) { RunMcryptEncrypt(state, false); }
void BM_McryptHexEncrypt(benchmark::State& state) { RunMcryptEncrypt(state, true); }
void BM_McryptDecrypt(benchmark::State& state) { RunMcryptDecrypt(state, false); }
void BM_McryptHexDecrypt(benchmark::State& state) { RunMcryptDecrypt(state, true); }

KTN_BENCHMARK(BM_TextCipherEncrypt)->Arg(64)->Arg(256)->Arg(2016);
KTN_BENCHMARK(BM_McryptEncrypt)->Arg(64)->Arg(256)->Arg(2016);
KTN_BENCHMARK(BM_McryptHexEncrypt)->Arg(64)->Arg(256)->Arg(2016);
KTN_BENCHMARK(BM_TextCipherDecrypt)->Arg(64)->Arg(256)->Arg(2016);
KTN_BENCHMARK(BM_McryptDecrypt)->Arg(64)->Arg(256)->Arg(2016);
KTN_BENCHMARK(BM_McryptHexDecrypt)->Arg(64)->Arg(256)->Arg(2016);
KTN_BENCHMARK(BM_TextCipherEncryptNewKey)->Arg(64)->Arg(256)->Arg(2016);
KTN_BENCHMARK(BM_TextCipherDecryptNewKey)->Arg(64)->Arg(256)->Arg(2016);

}  // namespace

BENCHMARK_MAIN();
