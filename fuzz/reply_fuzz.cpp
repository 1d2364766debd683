// Arbitrary reply texts through the check and the parser, for every request
// type, as received and with a valid LRC appended. The response must stay a
// well-formed record: every text field NUL-terminated within its 128 bytes
// and the record's last three bytes zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ktnlink/reply_message.h"
#include "ktnlink/request_message.h"

namespace {

void CheckWellFormed(const TransactionResponse& response) {
  for (const char* field : {response.message, response.replyText1, response.replyText2}) {
    if (std::memchr(field, '\0', 128) == nullptr) std::abort();
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&response);
  for (std::size_t i = 397; i < sizeof response; ++i) {
    if (bytes[i] != 0) std::abort();
  }
}

void ParseEveryType(std::string_view reply) {
  ktn::ReplyPassesCheck(reply);
  for (uint16_t type = 0; type <= 5; ++type) ktn::ReplyHasLayout(reply, type);
  for (uint16_t type = 1; type <= 4; ++type) {
    TransactionResponse response;
    std::memset(&response, 0, sizeof response);
    ktn::ParseReply(reply, type, response);
    CheckWellFormed(response);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A reply buffer holds 4096 bytes, the last kept for the NUL.
  if (size > 4095) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  ParseEveryType(reply);

  // An allocation of exactly the text's size, so that ASan sees any read
  // past its end.
  std::vector<char> checked(size + 1);
  std::copy(reply.begin(), reply.end(), checked.begin());
  checked[size] = static_cast<char>(ktn::ComputeLRC(reply));
  const std::string_view checkedText(checked.data(), checked.size());
  if (!ktn::ReplyPassesCheck(checkedText)) std::abort();
  ParseEveryType(checkedText);
  return 0;
}
