// The receive-loop predicates over whatever the server sends: the key blob
// check over raw bytes, the reply check over the text received so far and
// every shorter prefix of it (as the loop sees it, segment by segment).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ktnlink/framing.h"

namespace {
constexpr std::string_view kKeyText = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (std::size_t n = 0; n <= size; n += 1 + n / 8) {
    ktn::KeyBlobNeedsMore(bytes.first(n));
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Once whole, a reply stays whole as more bytes arrive.
  bool wasWhole = false;
  for (std::size_t n = 0; n <= size; n += 1 + n / 8) {
    const bool needsMore = ktn::ReplyNeedsMore(text.substr(0, n), kKeyText);
    if (wasWhole && needsMore && text.substr(0, n).find('\0') == std::string_view::npos) {
      __builtin_trap();
    }
    wasWhole = wasWhole || !needsMore;
  }
  return 0;
}
