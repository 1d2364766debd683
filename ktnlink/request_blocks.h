// The request's own cipher blocks, which no reply may hold. One session key
// serves both ways, each 32-byte block is enciphered on its own, and request
// and reply share their framing and LRC: the request's cipher text sent
// back, whole, in part or with its blocks reordered, decrypts to a text that
// passes every check of a reply, and approves. It is the one text under the
// session key that a party without the key holds; a server that has the key
// writes its reply's own plain text, which never makes the request's blocks.
// No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ktnlink/text_cipher.h"

namespace ktn {

class RequestBlocks {
 public:
  // None: no block is the request's.
  RequestBlocks() = default;
  // cipherText: the request's message part as sent, 64 hex characters a
  // block, read as DecodeHex reads them; up to the text cipher's longest
  // plain text (kMaxPlainText), more than any request has.
  explicit RequestBlocks(std::string_view cipherText);

  // Whether block equals one of the request's blocks.
  bool Contains(std::span<const uint8_t, kCipherBlockLength> block) const;

 private:
  static constexpr std::size_t kMostBlocks = kMaxPlainText / kCipherBlockLength;
  std::array<std::array<uint8_t, kCipherBlockLength>, kMostBlocks> blocks_{};
  std::size_t count_ = 0;
};

}  // namespace ktn
