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
// whole ("Invalid Request Format."): no message is ever cut. So is a text
// with a framing character in it: a card ID that carries FS, ETX or STX
// would otherwise make the server read fields the station never sent.
#include "ktnlink/request_message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace ktn {
namespace {

// The message through its ETX; the LRC and the NUL take the last two bytes.
constexpr std::size_t kMessageLimit = kMessageBufferSize - 2;

// Appends to the message buffer, never beyond kMessageLimit bytes. Once an
// append does not fit, or a text holds a framing character, the writer is
// spent and every later append is ignored.
class MessageWriter {
 public:
  explicit MessageWriter(MessageBuffer buffer) : buffer_(buffer) {}

  bool spent() const { return spent_; }
  std::string_view text() const { return {buffer_.data(), size_}; }

  void Put(char c) { Put(std::string_view(&c, 1)); }

  void Put(std::string_view bytes) {
    if (spent_ || bytes.size() > kMessageLimit - size_) {
      spent_ = true;
      return;
    }
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + size_);
    size_ += bytes.size();
  }

  // A caller's NUL-terminated text, read no further than the room left (and
  // its NUL, when it comes in time).
  void PutText(const char* text) {
    if (spent_) return;
    const std::size_t room = kMessageLimit - size_;
    const void* end = std::memchr(text, '\0', room + 1);
    if (end == nullptr) {
      spent_ = true;
      return;
    }
    const std::string_view bytes(text, static_cast<const char*>(end) - text);
    if (bytes.find_first_of(kFramingCharacters) != std::string_view::npos) {
      spent_ = true;
      return;
    }
    Put(bytes);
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

  // One field and the FS that ends it.
  template <typename Writer>
  void Field(Writer write) {
    write(*this);
    Put(kFS);
  }
  void TextField(const char* text) {
    Field([text](MessageWriter& w) { w.PutText(text); });
  }
  template <typename Integer>
  void NumberField(Integer value, std::size_t zeroPadTo = 0) {
    Field([&](MessageWriter& w) { w.PutNumber(value, zeroPadTo); });
  }
  void DigitField(unsigned value) {
    Field([value](MessageWriter& w) { w.PutDigit(value); });
  }
  void FlagField(bool value) {
    Field([value](MessageWriter& w) { w.PutFlag(value); });
  }

  // The LRC and the NUL go into the two bytes kept back for them.
  void Close() {
    const uint8_t lrc = ComputeLRC(text());
    buffer_[size_] = static_cast<char>(lrc);
    buffer_[size_ + 1] = '\0';
  }

 private:
  // STX, ETX and FS frame the message; no text may carry them.
  static constexpr std::string_view kFramingCharacters{"\x02\x03\x1C", 3};

  MessageBuffer buffer_;
  std::size_t size_ = 0;
  bool spent_ = false;
};

}  // namespace

uint8_t ComputeLRC(std::string_view text) {
  uint8_t value = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    value ^= static_cast<uint8_t>(text[i]);
    if (text[i] == kETX) return value;
  }
  return 0xFF;
}

const Failure* EncodeRequest(const TransactionRequest& request, MessageBuffer buffer) {
  const unsigned type = request.requestType;
  if (type < KTN_REQUEST_CARD_NUMBER || type > KTN_REQUEST_NO_CARD_4) return &kInvalidRequestFormat;
  if (type == KTN_REQUEST_CARD_NUMBER && request.accountType > 3) return &kInvalidAccountFormat;

  MessageWriter out(buffer);
  out.Put(kSTX);
  out.DigitField(type);
  if (type == KTN_REQUEST_CARD_NUMBER) {
    out.TextField(request.cardID);
    out.DigitField(request.accountType);
    out.NumberField(request.customerNumber);
    out.TextField(request.auxText1);
  } else if (type == KTN_REQUEST_CARD_TEXT) {
    out.TextField(request.cardID);
  }
  out.NumberField(request.transactionCode);
  out.TextField(request.auxText2);
  out.TextField(request.date);
  out.TextField(request.time);
  out.FlagField(request.auxFlag != 0);
  out.NumberField(request.amount);
  out.NumberField(request.auxValue);
  out.NumberField(request.terminalID, kTerminalIdWidth);
  out.NumberField(request.billType);
  out.NumberField(request.auxNumber);
  out.NumberField(request.sequenceNumber);
  out.PutFlag(request.auxValue != 0);
  out.Put(kETX);

  if (out.spent()) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    return &kInvalidRequestFormat;
  }
  out.Close();
  return nullptr;
}

}  // namespace ktn
