// The readers of the server's answers and the key check over whatever the
// server sends, fed in the segments the input's first byte picks, as the
// receive loop feeds them.
//
// Properties: the key check never accepts what the key reader would still
// wait on past its capacity, and an accepted key lies within the bytes;
// the reply reader, once whole, stays whole; its text is the text cipher's
// decryption of the same characters, byte for byte, however they were cut;
// each started block is decrypted exactly once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "ktnlink/framing.h"
#include "ktnlink/text_cipher.h"

namespace {
constexpr std::string_view kKeyText = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t segment = 1 + data[0] % 97;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ktn::ServerKeyReader key;
  for (std::size_t pos = 0; pos < bytes.size() && key.NeedsMore(); pos += segment) {
    key.Feed(bytes.substr(pos, segment));
  }
  const std::span<const uint8_t> usable = ktn::UsableServerKey(key.received());
  if (!usable.empty() && (usable.data() != key.received().data() ||
                          usable.size() > key.received().size() || usable.size() < 148)) {
    __builtin_trap();
  }
  ktn::UsableServerKey({data, size});

  // The second half of the input stands for the request's cipher text.
  ktn::ReplyReader reply(kKeyText, bytes.substr(bytes.size() / 2));
  bool wasWhole = false;
  std::size_t taken = 0;
  for (std::size_t pos = 0; pos < bytes.size(); pos += segment) {
    taken += reply.Feed(bytes.substr(pos, segment));
    if (wasWhole && reply.NeedsMore() && reply.room() > 0) __builtin_trap();
    wasWhole = wasWhole || !reply.NeedsMore();
  }
  const std::string_view text = reply.Text();
  std::array<char, ktn::kTextCipherBufferSize> expected{};
  const std::string_view fed = bytes.substr(0, taken);
  ktn::TextCipher(fed, kKeyText, 0, expected);
  if (text != std::string_view(expected.data())) __builtin_trap();
  const std::size_t characters = fed.substr(0, fed.find('\0')).size();
  if (reply.blocksDecrypted() != (characters + ktn::kHexBlockLength - 1) / ktn::kHexBlockLength) {
    __builtin_trap();
  }
  return 0;
}
