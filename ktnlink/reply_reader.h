// The server's encrypted reply as it arrives: a reader that is fed the
// received characters, decrypts each 64-character block once, as soon as it
// is complete, and answers whether the reply is whole and what its text is.
// No I/O. Its blocks go through the block cipher's shared tables and key
// schedule (rijndael.h): one reader or text cipher call at a time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "ktnlink/request_blocks.h"
#include "ktnlink/text_cipher.h"

namespace ktn {

// The most the exchange reads of a reply.
inline constexpr std::size_t kReplyCapacity = 4096;

class ReplyReader {
 public:
  // keyText: the text cipher's key text (its first 32 bytes up to any NUL).
  // requestCipherText: the message part of this transaction's request as
  // it was sent, whose blocks no reply may hold (request_blocks.h).
  explicit ReplyReader(std::string_view keyText, std::string_view requestCipherText = {});
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;
  // The key block and the decrypted text (the bytes of it that were
  // written) are wiped.
  ~ReplyReader();

  // Takes received characters up to kReplyCapacity in all; a NUL ends the
  // reply's text, and nothing from it on is taken. Returns how many it took.
  std::size_t Feed(std::string_view received);

  // True while the reply is not yet whole. It is whole once its complete
  // blocks, decrypted, hold at least one byte after their first ETX (zero
  // bytes count: the LRC and the padding that follows it), and also once a
  // NUL has arrived or kReplyCapacity characters are in. Characters after
  // the last complete block do not delay it.
  bool NeedsMore() const;

  std::size_t room() const { return ended_ ? 0 : kReplyCapacity - received_; }

  // The reply text: what the text cipher's decryption makes of everything
  // taken, byte for byte (zero bytes dropped; characters after the last
  // complete block read as a last block completed with zero bytes).
  // Decrypts that last, incomplete block once, on the first call.
  std::string_view Text();

  // Blocks decrypted so far: one per started block, however the reply was cut.
  std::size_t blocksDecrypted() const { return blocksDecrypted_; }

  // True once a block decrypted so far, read from hex as it is decrypted
  // (either case, loose pairs, a last incomplete block completed with zero
  // bytes), equals one of the request's cipher blocks: the reply is the
  // request sent back, whole or in part, and is not to be trusted. Call
  // Text() first to have the last incomplete block read.
  bool holdsRequestBlock() const { return holdsRequestBlock_; }

 private:
  void DecryptBlock(std::string_view hex);

  CipherKey key_;
  RequestBlocks request_;
  bool holdsRequestBlock_ = false;
  std::array<char, kHexBlockLength> pending_{};  // characters of the block under way
  std::size_t pendingLength_ = 0;
  std::size_t received_ = 0;
  bool ended_ = false;          // a NUL arrived
  bool etxEndedBlock_ = false;  // the first ETX was the last byte of a block
  bool whole_ = false;
  bool finished_ = false;  // Text() has taken the incomplete block
  std::size_t blocksDecrypted_ = 0;
  // The decrypted text without zero bytes, and its NUL.
  std::array<char, kReplyCapacity / 2 + 1> text_{};
  std::size_t textLength_ = 0;
};

}  // namespace ktn
