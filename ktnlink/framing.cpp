// The envelope's layout.
#include "ktnlink/framing.h"

#include <algorithm>
#include <array>

#include "common/hex.h"
#include "ktnlink/request_message.h"

namespace ktn {

// Both size checks come before the first write past the clearing, so a refusal leaves out all
// zeros. A 256-byte RSA part and a 100-byte message give 512 + 1 + 100 + 1 = 614.
std::size_t BuildEnvelope(std::span<const uint8_t> rsaPart, std::string_view messagePart,
                          std::span<char, kEnvelopeCapacity> out) {
  std::fill(out.begin(), out.end(), '\0');
  if (rsaPart.size() > kMaxRsaPartLength) return 0;
  const std::size_t length = 2 * rsaPart.size() + 1 + messagePart.size() + 1;
  if (length > out.size()) return 0;

  // Within out: length was checked against its size.
  char* next = hex::Encode(rsaPart, out.data());
  *next++ = '&';
  next = std::copy(messagePart.begin(), messagePart.end(), next);
  *next = kETX;
  return length;
}

}  // namespace ktn
