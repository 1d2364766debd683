// The request message: STX, the type digit and the fields of the request,
// each followed by FS, the closing flag, ETX, the LRC and a NUL.
//
// Which fields a message carries depends on its type:
//   type 1: cardID, accountType, customerNumber, auxText1, then the common rows
//   type 2: cardID, then the common rows
//   types 3 and 4: the common rows only
// Common rows: transactionCode, auxText2, date, time, auxFlag, amount,
// auxValue, terminalID (zero-padded to five characters), billType,
// auxNumber, sequenceNumber; then the closing flag ("T" when auxValue is
// nonzero) and ETX.
//
// A message that would run past 254 bytes through its ETX is refused as a
// whole ("Invalid Request Format."): no message is ever cut.
#include "ktnlink/request_message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace ktn {
namespace {

// The message through its ETX; the LRC and the NUL take the last two bytes.
constexpr std::size_t kMessageLimit = kMessageBufferSize - 2;

// terminalID is padded on the left with "0" up to this many characters.
constexpr std::size_t kTerminalIdWidth = 5;

// Appends to the message buffer, never beyond kMessageLimit bytes. Once an
// append does not fit, the writer is spent and every later append is
// ignored.
class MessageWriter {
 public:
  explicit MessageWriter(MessageBuffer buffer) : buffer_(buffer) {}

  std::size_t size() const { return size_; }
  bool overflowed() const { return overflowed_; }
  std::string_view text() const { return {buffer_.data(), size_}; }

  void Put(char c) { Put(std::string_view(&c, 1)); }

  void Put(std::string_view bytes) {
    if (overflowed_ || bytes.size() > kMessageLimit - size_) {
      overflowed_ = true;
      return;
    }
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + size_);
    size_ += bytes.size();
  }

  // A caller's NUL-terminated text, read no further than the room left (and
  // its NUL, when it comes in time).
  void PutText(const char* text) {
    if (overflowed_) return;
    const std::size_t room = kMessageLimit - size_;
    const void* end = std::memchr(text, '\0', room + 1);
    if (end == nullptr) {
      overflowed_ = true;
      return;
    }
    Put(std::string_view(text, static_cast<const char*>(end) - text));
  }

  template <typename Integer>
  void PutNumber(Integer value, std::size_t zeroPadTo = 0) {
    std::array<char, 16> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    const std::size_t length = static_cast<std::size_t>(result.ptr - digits.data());
    for (std::size_t n = length; n < zeroPadTo; ++n) Put('0');
    Put(std::string_view(digits.data(), length));
  }

  void PutDigit(unsigned value) { Put(static_cast<char>('0' + value)); }
  void PutFlag(bool value) { Put(value ? 'T' : 'F'); }
  void EndField() { Put(kFS); }

  // The LRC and the NUL go into the two bytes kept back for them.
  void Close() {
    const uint8_t lrc = ComputeLRC(text());
    buffer_[size_] = static_cast<char>(lrc);
    buffer_[size_ + 1] = '\0';
  }

 private:
  MessageBuffer buffer_;
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

template <std::size_t N>
void SetFailure(TransactionResponse& response, int32_t code, const char (&text)[N]) {
  static_assert(N <= sizeof response.message, "the text and its NUL fit the field");
  response.resultCode = code;
  std::copy(text, text + N, response.message);
}

}  // namespace

uint8_t ComputeLRC(std::string_view text) {
  uint8_t value = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    value ^= static_cast<uint8_t>(text[i]);
    if (text[i] == kETX) return value;
  }
  return 0xFF;
}

bool EncodeRequest(const TransactionRequest& request, TransactionResponse& response,
                   MessageBuffer buffer) {
  const unsigned type = request.requestType;
  if (type == 0 || type > 4) {
    SetFailure(response, kInvalidRequestFormat, kInvalidRequestFormatText);
    return false;
  }
  if (type == 1 && request.accountType > 3) {
    SetFailure(response, kInvalidAccountFormat, kInvalidAccountFormatText);
    return false;
  }

  MessageWriter out(buffer);
  out.Put(kSTX);
  out.PutDigit(type);
  out.EndField();
  if (type == 1) {
    out.PutText(request.cardID);
    out.EndField();
    out.PutDigit(request.accountType);
    out.EndField();
    out.PutNumber(request.customerNumber);
    out.EndField();
    out.PutText(request.auxText1);
    out.EndField();
  } else if (type == 2) {
    out.PutText(request.cardID);
    out.EndField();
  }
  out.PutNumber(request.transactionCode);
  out.EndField();
  out.PutText(request.auxText2);
  out.EndField();
  out.PutText(request.date);
  out.EndField();
  out.PutText(request.time);
  out.EndField();
  out.PutFlag(request.auxFlag != 0);
  out.EndField();
  out.PutNumber(request.amount);
  out.EndField();
  out.PutNumber(request.auxValue);
  out.EndField();
  out.PutNumber(request.terminalID, kTerminalIdWidth);
  out.EndField();
  out.PutNumber(request.billType);
  out.EndField();
  out.PutNumber(request.auxNumber);
  out.EndField();
  out.PutNumber(request.sequenceNumber);
  out.EndField();
  out.PutFlag(request.auxValue != 0);
  out.Put(kETX);

  if (out.overflowed()) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    SetFailure(response, kInvalidRequestFormat, kInvalidRequestFormatText);
    return false;
  }
  out.Close();
  return true;
}

}  // namespace ktn
