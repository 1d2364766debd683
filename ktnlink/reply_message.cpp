// The reply check and the reply parser.
//
// A well-formed reply is read field by field as the header says. Replies
// beyond a well-formed reply's limits are read by these rules, which
// never read outside the reply text, never write past a field of the
// response, and leave every text field NUL-terminated with zeros after its
// text:
//
// - Body. Only the body of the reply is read: the bytes before its first
//   ETX, the span that the LRC covers. A reply without ETX (it passes the
//   check only with the LRC 0xFF) has all its bytes but the last, the LRC,
//   as its body. Anything after the first ETX is ignored.
// - Status. The bytes between the last STX before the first FS and that FS
//   (or the end of the body when it has no FS). Without STX the status is
//   empty and the reply counts as approved. Only its first byte is looked
//   at: "F" declines, anything else approves.
// - Fields. From the byte after the first FS, each field that the request
//   type's reply carries runs up to the next FS. A field whose FS is
//   missing runs to the end of the body, and the fields after it are missing: they keep
//   their cleared state (numbers 0, texts empty). A body without FS has
//   the status only. Request types other than 3 and 4 are read as types 1
//   and 2 (neither the type-3 text nor the type-3-or-4 text).
// - Closing flag. The bytes after the last FS of the body up to its end;
//   replyFlag is 1 when they begin with "T". Without FS, replyFlag stays 0.
// - Cuts. Each field is first cut to its work buffer (status 3 bytes,
//   numbers and the closing flag 15, the message texts 255, text1 and
//   text2 127) and the rest of it skipped; a number is read from
//   its first 15 bytes only. A text then keeps at most the 127 bytes that
//   its 128-byte response field holds.
// - Writes. A text field that is present and not empty replaces its
//   response field (the text, then zeros to the end of the field); an
//   empty or missing one leaves it as it is. A number field that is present
//   is always written.
#include "ktnlink/reply_message.h"

#include <algorithm>
#include <limits>

#include "ktnlink/request_message.h"

namespace ktn {
namespace {

// Work buffer limits: the longest field kept, without its NUL.
constexpr std::size_t kStatusLimit = 3;
constexpr std::size_t kNumberLimit = 15;
constexpr std::size_t kMessageTextLimit = 255;
constexpr std::size_t kReplyTextLimit = 127;

std::string_view Cut(std::string_view field, std::size_t limit) { return field.substr(0, limit); }

// The reply's fields after the status, one FS-terminated field at a time.
class FieldReader {
 public:
  explicit FieldReader(std::string_view rest) : rest_(rest), present_(true) {}

  // The next field, or false when the previous field had no FS.
  bool Next(std::string_view& field) {
    if (!present_) return false;
    const std::size_t fs = rest_.find(kFS);
    if (fs == std::string_view::npos) {
      field = rest_;
      present_ = false;
    } else {
      field = rest_.substr(0, fs);
      rest_.remove_prefix(fs + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool present_;
};

// Leading blanks (the C locale's white space), an optional sign, digits;
// the first other byte ends the number. No digits give 0, values beyond
// the signed 32-bit range the nearest limit.
int32_t ReadNumber(std::string_view field) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t i = field.find_first_not_of(kBlanks);
  if (i == std::string_view::npos) return 0;
  bool negative = false;
  if (field[i] == '+' || field[i] == '-') {
    negative = field[i] == '-';
    ++i;
  }
  // The magnitude saturates just past the 32-bit range, so it cannot wrap.
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    magnitude = std::min(kCap, magnitude * 10 + (field[i] - '0'));
  }
  const int64_t value = negative ? -magnitude : magnitude;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A present, non-empty text replaces the field: at most 127 bytes, then
// zeros to the end of the field.
void WriteText(std::string_view text, std::size_t workLimit, char (&field)[128]) {
  if (text.empty()) return;
  const std::string_view kept = Cut(Cut(text, workLimit), sizeof field - 1);
  std::fill(std::copy(kept.begin(), kept.end(), field), field + sizeof field, '\0');
}

}  // namespace

bool ReplyPassesCheck(std::string_view replyText) {
  if (replyText.empty()) return false;
  const uint8_t lrc = static_cast<uint8_t>(replyText.back());
  return lrc == ComputeLRC(replyText.substr(0, replyText.size() - 1));
}

bool ParseReply(std::string_view replyText, uint16_t requestType, TransactionResponse& response) {
  // The body.
  std::string_view body = replyText;
  if (const std::size_t etx = body.find(kETX); etx != std::string_view::npos) {
    body = body.substr(0, etx);
  } else if (!body.empty()) {
    body.remove_suffix(1);
  }

  // The status, after the last STX before the first FS.
  const std::size_t firstFs = body.find(kFS);
  const std::string_view head = body.substr(0, firstFs);
  std::string_view status;
  if (const std::size_t stx = head.rfind(kSTX); stx != std::string_view::npos) {
    status = Cut(head.substr(stx + 1), kStatusLimit);
  }
  const bool approved = !status.starts_with('F');
  if (firstFs == std::string_view::npos) return approved;

  // The fields, each up to its FS.
  FieldReader fields(body.substr(firstFs + 1));
  std::string_view field;
  if (!fields.Next(field)) return approved;
  response.resultCode = ReadNumber(Cut(field, kNumberLimit));

  const bool hasTypeThreeText = requestType == KTN_REQUEST_NO_CARD_3;
  const bool hasTypeThreeOrFourText =
      requestType == KTN_REQUEST_NO_CARD_3 || requestType == KTN_REQUEST_NO_CARD_4;
  if (hasTypeThreeText && fields.Next(field)) WriteText(field, kMessageTextLimit, response.message);
  if (hasTypeThreeOrFourText && fields.Next(field))
    WriteText(field, kMessageTextLimit, response.message);
  if (fields.Next(field)) WriteText(field, kMessageTextLimit, response.message);
  if (fields.Next(field)) response.balance = ReadNumber(Cut(field, kNumberLimit));
  if (fields.Next(field)) response.replyNumber = ReadNumber(Cut(field, kNumberLimit));
  if (fields.Next(field)) WriteText(field, kReplyTextLimit, response.replyText1);
  if (fields.Next(field)) WriteText(field, kReplyTextLimit, response.replyText2);

  // The closing flag, after the last FS.
  const std::string_view flag = Cut(body.substr(body.rfind(kFS) + 1), kNumberLimit);
  response.replyFlag = flag.starts_with('T') ? 1 : 0;
  return approved;
}

}  // namespace ktn
