// placeholder
#include "ktnlink/request_message.h"

namespace ktn {
uint8_t ComputeLRC(std::string_view) { return 0xFF; }
bool EncodeRequest(const TransactionRequest&, TransactionResponse&, MessageBuffer) { return false; }
}  // namespace ktn
