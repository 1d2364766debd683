// placeholder: the exchange is not written yet; every transaction fails.
#include "ktnlink/exchange.h"

#include <cstring>

namespace ktn {

bool RunExchange(const char*, int32_t, uint16_t, const char*, TransactionResponse& response) {
  response.resultCode = kConnectionError;
  std::strncpy(response.message, kConnectionErrorText, sizeof response.message - 1);
  return false;
}

}  // namespace ktn
