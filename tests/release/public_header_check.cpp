// The public headers against the project's own: the records are one set of
// declarations (ktn_records.h) by construction; what can still drift is the
// library's own prototypes, which build without the platform's headers, and
// the failure table's codes.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include <windows.h>
#include <wincrypt.h>

#include "ktnlink/failure.h"
#include "ktnlink/interface.h"
#include "plugin/interface.h"

// ktnlink.h's pointer types apart from the library's own declarations,
// which take the CryptoAPI handles as pointer-sized integers.
namespace pub {
#define KTNLINK_NO_PROTOTYPES
#include "ktnlink.h"
}  // namespace pub

#define SAME_TYPE(name, publicType) \
  static_assert(std::is_same_v<decltype(&::name), pub::publicType>, #name)
SAME_TYPE(ktn_rnd, KTNRndFn);
SAME_TYPE(RSAEncryptUsingKey, RSAEncryptUsingKeyFn);
SAME_TYPE(KTNMakeTransaction, KTNMakeTransactionFn);
SAME_TYPE(KTNTranInit, KTNTranInitFn);
SAME_TYPE(KTNTranClose, KTNTranCloseFn);
SAME_TYPE(KTNSetOptions, KTNSetOptionsFn);
SAME_TYPE(KTNLastServerKey, KTNLastServerKeyFn);
#undef SAME_TYPE

// The handles of the RSA utilities: the project passes them as
// pointer-sized integers, the public header as CryptoAPI's types.
static_assert(sizeof(HCRYPTPROV) == sizeof(uintptr_t) && sizeof(HCRYPTKEY) == sizeof(uintptr_t));

// The library's failure table, code for code.
static_assert(KTN_INVALID_REQUEST_FORMAT == ktn::kInvalidRequestFormat.code);
static_assert(KTN_INVALID_ACCOUNT_FORMAT == ktn::kInvalidAccountFormat.code);
static_assert(KTN_CONNECTION_ERROR == ktn::kConnectionError.code);
static_assert(KTN_KEY_RECEIVING_FAILED == ktn::kKeyReceivingFailed.code);
static_assert(KTN_KEY_ENCRYPTING_FAILED == ktn::kKeyEncryptingFailed.code);
static_assert(KTN_SENDING_FAILED == ktn::kSendingFailed.code);
static_assert(KTN_RECEIVING_FAILED == ktn::kReceivingFailed.code);
static_assert(KTN_LRC_CHECK_FAILED == ktn::kLrcCheckFailed.code);
static_assert(std::size(ktn::kLibraryFailures) == 8, "a new library code belongs in ktn_records.h");
