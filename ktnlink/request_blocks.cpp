// The request's blocks, decoded once; a reply's block is compared with
// each of them (a request has a handful).
#include "ktnlink/request_blocks.h"

#include <algorithm>

namespace ktn {

RequestBlocks::RequestBlocks(std::string_view cipherText) {
  while (!cipherText.empty() && count_ < kMostBlocks) {
    const std::string_view hex = cipherText.substr(0, kHexBlockLength);
    DecodeHex(hex, blocks_[count_++].data());
    cipherText.remove_prefix(hex.size());
  }
}

bool RequestBlocks::Contains(std::span<const uint8_t, kCipherBlockLength> block) const {
  return std::any_of(blocks_.begin(), blocks_.begin() + count_, [block](const auto& own) {
    return std::equal(own.begin(), own.end(), block.begin());
  });
}

}  // namespace ktn
