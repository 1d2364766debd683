// The reply, block by block: each complete block is decrypted once into the
// reader's own text, and the "whole?" rule looks only at the new block.
#include "ktnlink/reply_reader.h"

#include <algorithm>

#include "ktnlink/request_message.h"
#include "ktnlink/rijndael.h"
#include "ktnlink/wipe.h"

namespace ktn {

ReplyReader::ReplyReader(std::string_view keyText, std::string_view requestCipherText)
    : key_(MakeKeyBlock(keyText)), request_(requestCipherText) {}

ReplyReader::~ReplyReader() {
  Wipe(key_.data(), key_.size());
  // The text and the NUL after it; nothing past them was ever written.
  Wipe(text_.data(), std::min(textLength_ + 1, text_.size()));
}

std::size_t ReplyReader::Feed(std::string_view received) {
  const std::size_t taken = std::min(received.size(), room());
  received = received.substr(0, taken);
  const std::size_t nul = received.find('\0');
  if (nul != std::string_view::npos) {
    ended_ = true;
    received = received.substr(0, nul);
  }
  received_ += received.size();
  while (!received.empty()) {
    const std::size_t count = std::min(received.size(), kHexBlockLength - pendingLength_);
    std::copy_n(received.begin(), count, pending_.begin() + pendingLength_);
    pendingLength_ += count;
    received.remove_prefix(count);
    if (pendingLength_ == kHexBlockLength) {
      DecryptBlock({pending_.data(), pendingLength_});
      pendingLength_ = 0;
    }
  }
  return taken;
}

void ReplyReader::DecryptBlock(std::string_view hex) {
  std::array<uint8_t, kCipherBlockLength> block{};
  DecodeHex(hex, block.data());
  if (request_.Contains(block)) holdsRequestBlock_ = true;
  rijndael::ExpandKey(8, 8, key_.data());
  rijndael::DecryptBlock(block.data());
  ++blocksDecrypted_;

  // The ETX ended the block before: this block's first byte follows it.
  if (etxEndedBlock_) whole_ = true;
  const auto etx = std::find(block.begin(), block.end(), static_cast<uint8_t>(kETX));
  if (!whole_ && etx != block.end()) {
    if (etx + 1 != block.end()) {
      whole_ = true;
    } else {
      etxEndedBlock_ = true;
    }
  }
  textLength_ = static_cast<std::size_t>(AppendNonzero(block.data(), text_.data() + textLength_) -
                                         text_.data());
  Wipe(block.data(), block.size());
}

bool ReplyReader::NeedsMore() const { return !whole_ && room() > 0; }

std::string_view ReplyReader::Text() {
  if (!finished_ && pendingLength_ > 0) {
    // A lone last character is read by itself, as the text cipher does.
    DecryptBlock({pending_.data(), pendingLength_});
    pendingLength_ = 0;
  }
  finished_ = true;
  text_[textLength_] = '\0';
  return {text_.data(), textLength_};
}

}  // namespace ktn
