// The card system's request message: text fields framed by STX and ETX,
// separated by FS, closed by a one-byte LRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ktnlink/failure.h"
#include "ktnlink/interface.h"

namespace ktn {

inline constexpr char kSTX = 0x02;
inline constexpr char kETX = 0x03;
inline constexpr char kFS = 0x1C;

// terminalID is written in decimal, padded on the left with "0" up to this
// many characters (a negative one keeps its sign after the zeros).
inline constexpr std::size_t kTerminalIdWidth = 5;

// The message buffer: the message from STX through the LRC, then a NUL.
inline constexpr std::size_t kMessageBufferSize = 256;
using MessageBuffer = std::span<char, kMessageBufferSize>;

// The check character: the XOR of text[1] up to and including the first
// ETX; 0xFF when no ETX comes before the end of the view.
uint8_t ComputeLRC(std::string_view text);

// Writes request's message into buffer (STX through LRC, then NUL) and
// returns null. Returns the failure instead, with buffer cleared and
// nothing to send, on a format error: a request type outside 1 to 4 or a
// type-1 account type above 3 (-10000, -10001); a message that would run
// past 254 bytes through its ETX; or a text that the type uses holding STX,
// ETX or FS (-10000), which would let card data forge fields or end the
// span the LRC covers. Every other byte of a text is copied unchanged. Only
// the texts that the request type uses are read.
const Failure* EncodeRequest(const TransactionRequest& request, MessageBuffer buffer);

}  // namespace ktn
