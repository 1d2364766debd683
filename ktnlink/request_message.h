// The card system's request message: text fields framed by STX and ETX,
// separated by FS, closed by a one-byte LRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ktnlink/interface.h"

namespace ktn {

inline constexpr char kSTX = 0x02;
inline constexpr char kETX = 0x03;
inline constexpr char kFS = 0x1C;

// The message buffer: the message from STX through the LRC, then a NUL.
inline constexpr std::size_t kMessageBufferSize = 256;
using MessageBuffer = std::span<char, kMessageBufferSize>;

// The check character: the XOR of text[1] up to and including the first
// ETX; 0xFF when no ETX comes before the end of the view.
uint8_t ComputeLRC(std::string_view text);

// Writes request's message into buffer (STX through LRC, then NUL) and
// returns true. On a format error, or when the message through its ETX
// would not fit 254 bytes, sets response's resultCode and message
// (-10000 or -10001) and returns false; nothing is then to be sent.
// response must already be cleared. Only the texts that the request type
// uses are read.
bool EncodeRequest(const TransactionRequest& request, TransactionResponse& response,
                   MessageBuffer buffer);

}  // namespace ktn
