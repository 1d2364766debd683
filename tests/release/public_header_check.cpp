// The public headers against the project's own: the same sizes, the same
// offsets, the same result codes and ordinals. The public records live in
// their own namespace here, so that both sets of declarations meet in one
// translation unit.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include <windows.h>
#include <wincrypt.h>

#include "ktnlink/failure.h"
#include "ktnlink/interface.h"
#if __has_include("plugin/interface.h")
#include "plugin/interface.h"
#else
#include "plugin/station_host.h"
#endif

namespace pub {
#define KTNLINK_NO_PROTOTYPES
#define VELMORA_NO_PROTOTYPES
#include "ktnlink.h"
#include "velmora.h"
}  // namespace pub

#define SAME_SIZE(record) static_assert(sizeof(pub::record) == sizeof(::record), #record)
#define SAME_AT(record, field) \
  static_assert(offsetof(pub::record, field) == offsetof(::record, field), #record "." #field)

SAME_SIZE(TransactionRequest);
SAME_AT(TransactionRequest, requestType);
SAME_AT(TransactionRequest, cardID);
SAME_AT(TransactionRequest, accountType);
SAME_AT(TransactionRequest, auxText1);
SAME_AT(TransactionRequest, customerNumber);
SAME_AT(TransactionRequest, transactionCode);
SAME_AT(TransactionRequest, auxText2);
SAME_AT(TransactionRequest, date);
SAME_AT(TransactionRequest, time);
SAME_AT(TransactionRequest, auxFlag);
SAME_AT(TransactionRequest, amount);
SAME_AT(TransactionRequest, auxValue);
SAME_AT(TransactionRequest, terminalID);
SAME_AT(TransactionRequest, billType);
SAME_AT(TransactionRequest, auxNumber);
SAME_AT(TransactionRequest, sequenceNumber);

SAME_SIZE(TransactionResponse);
SAME_AT(TransactionResponse, resultCode);
SAME_AT(TransactionResponse, balance);
SAME_AT(TransactionResponse, replyNumber);
SAME_AT(TransactionResponse, replyFlag);
SAME_AT(TransactionResponse, message);
SAME_AT(TransactionResponse, replyText1);
SAME_AT(TransactionResponse, replyText2);

SAME_SIZE(KTNOptions);
SAME_AT(KTNOptions, size);
SAME_AT(KTNOptions, connectTimeoutMs);
SAME_AT(KTNOptions, answerTimeoutMs);
SAME_AT(KTNOptions, serverKeySha256);
SAME_AT(KTNOptions, reserved);
SAME_AT(KTNOptions, nextServerKeySha256);

SAME_SIZE(CardInfo);
SAME_AT(CardInfo, balance);
SAME_AT(CardInfo, stationData);
SAME_AT(CardInfo, cardID);
SAME_AT(CardInfo, message);

SAME_SIZE(StationFunctionTable);
SAME_AT(StationFunctionTable, reserved0);
SAME_AT(StationFunctionTable, reserved1);
SAME_AT(StationFunctionTable, reserved2);
SAME_AT(StationFunctionTable, messageBox);
SAME_AT(StationFunctionTable, dialogBox);

// The library's failure table, code for code.
static_assert(KTN_INVALID_REQUEST_FORMAT == ktn::kInvalidRequestFormat.code);
static_assert(KTN_INVALID_ACCOUNT_FORMAT == ktn::kInvalidAccountFormat.code);
static_assert(KTN_CONNECTION_ERROR == ktn::kConnectionError.code);
static_assert(KTN_KEY_RECEIVING_FAILED == ktn::kKeyReceivingFailed.code);
static_assert(KTN_KEY_ENCRYPTING_FAILED == ktn::kKeyEncryptingFailed.code);
static_assert(KTN_SENDING_FAILED == ktn::kSendingFailed.code);
static_assert(KTN_RECEIVING_FAILED == ktn::kReceivingFailed.code);
static_assert(KTN_LRC_CHECK_FAILED == ktn::kLrcCheckFailed.code);
static_assert(std::size(ktn::kLibraryFailures) == 8, "a new library code belongs in ktnlink.h");

// The handles of the RSA utilities: the project passes them as
// pointer-sized integers, the public header as CryptoAPI's types.
static_assert(sizeof(HCRYPTPROV) == sizeof(uintptr_t) && sizeof(HCRYPTKEY) == sizeof(uintptr_t));

// An export whose arguments are plain types: the same pointer type on both sides.
static_assert(std::is_same_v<pub::KTNLastServerKeyFn, ::KTNLastServerKeyFn>);
