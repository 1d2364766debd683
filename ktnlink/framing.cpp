// The envelope's layout.
#include "ktnlink/framing.h"

#include <algorithm>
#include <array>

#include "ktnlink/request_message.h"

namespace ktn {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::size_t BuildEnvelope(std::span<const uint8_t> rsaPart, std::string_view messagePart,
                          std::span<char, kEnvelopeCapacity> out) {
  std::fill(out.begin(), out.end(), '\0');
  if (rsaPart.size() > kMaxRsaPartLength) return 0;
  const std::size_t length = 2 * rsaPart.size() + 1 + messagePart.size() + 1;
  if (length > out.size()) return 0;

  auto next = out.begin();
  for (const uint8_t byte : rsaPart) {
    *next++ = kHexDigits[byte >> 4];
    *next++ = kHexDigits[byte & 0x0F];
  }
  *next++ = '&';
  next = std::copy(messagePart.begin(), messagePart.end(), next);
  *next = kETX;
  return length;
}

}  // namespace ktn
