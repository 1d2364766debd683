// The reply check, the reply's layout and the reply parser.
//
// A well-formed reply is read row by row as kReplyLayout gives it. Replies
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
//   (or the end of the body when it has no FS). A reply without an STX
//   before its first FS lacks its layout (ReplyHasLayout) and is refused
//   before it is parsed (-11003). Only the status's first byte is looked
//   at: "F" declines, anything else, an empty status too, approves.
// - Fields. From the byte after the first FS, each row that the request
//   type's reply carries runs up to the next FS. A field whose FS is
//   missing runs to the end of the body, and the fields after it are missing: they keep
//   their cleared state (numbers 0, texts empty). A body without FS has
//   the status only. Request types other than 3 and 4 are read as types 1
//   and 2 (neither the type-3 text nor the type-3-or-4 text).
// - Closing flag. The bytes after the last FS of the body up to its end;
//   replyFlag is 1 when they begin with "T". Without FS, replyFlag stays 0.
// - Numbers are read from their first 15 bytes only (the work buffer of a
//   number); a text keeps at most the 127 bytes that its 128-byte response
//   field holds. The status and the flag are judged by their first byte, so
//   nothing of them beyond it is kept.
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

// Which request types' replies carry a row.
enum class Carried {
  kAll,
  kTypeThree,
  kTypesThreeAndFour,
};

// Where a row goes.
enum class Goes {
  kStatus,  // the approval flag; read apart, from the last STX before its FS
  kCode,
  kMessage,
  kBalance,
  kReplyNumber,
  kReplyText1,
  kReplyText2,
};

struct Row {
  Carried carried;
  Goes goes;
};

// The reply's layout: after anything up to STX and the STX, these rows in
// this order, each ending in FS; then the closing flag, ETX and the LRC.
// Each message text replaces message when it is not empty, so message ends
// up with the last non-empty one.
constexpr Row kReplyLayout[] = {
    {Carried::kAll, Goes::kStatus},        {Carried::kAll, Goes::kCode},
    {Carried::kTypeThree, Goes::kMessage}, {Carried::kTypesThreeAndFour, Goes::kMessage},
    {Carried::kAll, Goes::kMessage},       {Carried::kAll, Goes::kBalance},
    {Carried::kAll, Goes::kReplyNumber},   {Carried::kAll, Goes::kReplyText1},
    {Carried::kAll, Goes::kReplyText2},
};

bool Carries(const Row& row, uint16_t requestType) {
  switch (row.carried) {
    case Carried::kAll:
      return true;
    case Carried::kTypeThree:
      return requestType == 3;
    case Carried::kTypesThreeAndFour:
      return requestType == 3 || requestType == 4;
  }
  return false;
}

// The rows ending in FS that requestType's reply has.
std::size_t RowsEndingInFs(uint16_t requestType) {
  return static_cast<std::size_t>(
      std::count_if(std::begin(kReplyLayout), std::end(kReplyLayout),
                    [requestType](const Row& row) { return Carries(row, requestType); }));
}

// A number's work buffer: the bytes of it that are read.
constexpr std::size_t kNumberLimit = 15;

// The span that the LRC covers: up to the first ETX, or all but the last
// byte (the LRC) when there is none.
std::string_view Body(std::string_view replyText) {
  if (const std::size_t etx = replyText.find(kETX); etx != std::string_view::npos) {
    return replyText.substr(0, etx);
  }
  if (!replyText.empty()) replyText.remove_suffix(1);
  return replyText;
}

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
  field = field.substr(0, kNumberLimit);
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
void WriteText(std::string_view text, char (&field)[128]) {
  if (text.empty()) return;
  const std::string_view kept = text.substr(0, sizeof field - 1);
  std::fill(std::copy(kept.begin(), kept.end(), field), field + sizeof field, '\0');
}

void Write(Goes goes, std::string_view field, TransactionResponse& response) {
  switch (goes) {
    case Goes::kStatus:
      return;
    case Goes::kCode:
      response.resultCode = ReadNumber(field);
      return;
    case Goes::kMessage:
      return WriteText(field, response.message);
    case Goes::kBalance:
      response.balance = ReadNumber(field);
      return;
    case Goes::kReplyNumber:
      response.replyNumber = ReadNumber(field);
      return;
    case Goes::kReplyText1:
      return WriteText(field, response.replyText1);
    case Goes::kReplyText2:
      return WriteText(field, response.replyText2);
  }
}

}  // namespace

bool ReplyPassesCheck(std::string_view replyText) {
  if (replyText.empty()) return false;
  const uint8_t lrc = static_cast<uint8_t>(replyText.back());
  return lrc == ComputeLRC(replyText.substr(0, replyText.size() - 1));
}

bool ReplyHasLayout(std::string_view replyText, uint16_t requestType) {
  const std::string_view body = Body(replyText);
  const std::size_t stx = body.find(kSTX);
  if (stx == std::string_view::npos || stx > body.find(kFS)) return false;
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), kFS)) >=
         RowsEndingInFs(requestType);
}

bool ParseReply(std::string_view replyText, uint16_t requestType, TransactionResponse& response) {
  const std::string_view body = Body(replyText);

  // The status, after the last STX before the first FS.
  const std::size_t firstFs = body.find(kFS);
  const std::string_view head = body.substr(0, firstFs);
  const std::size_t stx = head.rfind(kSTX);
  const bool approved = stx == std::string_view::npos || !head.substr(stx + 1).starts_with('F');
  if (firstFs == std::string_view::npos) return approved;

  // The rows after it, each up to its FS.
  FieldReader fields(body.substr(firstFs + 1));
  for (const Row& row : kReplyLayout) {
    if (row.goes == Goes::kStatus || !Carries(row, requestType)) continue;
    std::string_view field;
    if (!fields.Next(field)) break;
    Write(row.goes, field, response);
  }

  // The closing flag, after the last FS.
  response.replyFlag = body.substr(body.rfind(kFS) + 1).starts_with('T') ? 1 : 0;
  return approved;
}

}  // namespace ktn
