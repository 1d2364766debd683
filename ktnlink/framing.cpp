// When the server's two answers are whole, and the envelope's layout.
#include "ktnlink/framing.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "ktnlink/request_message.h"
#include "ktnlink/rijndael.h"

namespace ktn {
namespace {

constexpr uint8_t kPublicKeyBlobType = 0x06;
constexpr std::string_view kRsaPublicMagic = "RSA1";
constexpr std::size_t kMagicOffset = 8;
constexpr std::size_t kBitLengthOffset = 12;

constexpr std::size_t kCipherBlockLength = 32;
constexpr std::size_t kHexBlockLength = 2 * kCipherBlockLength;

constexpr char kHexDigits[] = "0123456789ABCDEF";

uint32_t LoadLittleEndian32(std::span<const uint8_t, 4> bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// A pair of cipher text characters as the text cipher reads it: the value
// of its leading hexadecimal digits, 0 when the first is none.
uint8_t HexPairValue(std::string_view pair) {
  unsigned value = 0;
  std::from_chars(pair.data(), pair.data() + pair.size(), value, 16);
  return static_cast<uint8_t>(value);
}

}  // namespace

bool KeyBlobNeedsMore(std::span<const uint8_t> received) {
  if (received.size() >= kServerKeyCapacity) return false;
  if (received.empty()) return true;
  if (received[0] != kPublicKeyBlobType) return false;
  if (received.size() < kMagicOffset + kRsaPublicMagic.size()) return true;
  if (!std::equal(kRsaPublicMagic.begin(), kRsaPublicMagic.end(),
                  received.begin() + kMagicOffset)) {
    return false;
  }
  if (received.size() < kBitLengthOffset + 4) return true;
  const uint32_t bitLength = LoadLittleEndian32(received.subspan<kBitLengthOffset, 4>());
  const uint64_t announced = kKeyBlobHeaderLength + uint64_t{bitLength} / 8;
  return received.size() < announced;
}

bool ReplyNeedsMore(std::string_view received, std::string_view keyText) {
  if (received.size() >= kReplyCapacity) return false;
  if (received.find('\0') != std::string_view::npos) return false;

  std::array<uint8_t, kCipherBlockLength> key{};
  std::string_view keyBytes = keyText.substr(0, key.size());
  keyBytes = keyBytes.substr(0, keyBytes.find('\0'));
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  rijndael::ExpandKey(8, 8, key.data());

  bool etxSeen = false;
  for (std::size_t pos = 0; pos + kHexBlockLength <= received.size(); pos += kHexBlockLength) {
    // The ETX ended the previous block: this block's first byte follows it.
    if (etxSeen) return false;
    std::array<uint8_t, kCipherBlockLength> block;
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = HexPairValue(received.substr(pos + 2 * i, 2));
    }
    rijndael::DecryptBlock(block.data());
    const auto etx = std::find(block.begin(), block.end(), static_cast<uint8_t>(kETX));
    if (etx == block.end()) continue;
    if (etx + 1 != block.end()) return false;
    etxSeen = true;
  }
  return true;
}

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
