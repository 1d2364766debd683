// The public headers against the project's own: the records are one set of
// declarations (ktn_records.h) by construction; what can still drift is the
// library's own prototypes, which build without the platform's headers, and
// the failure table's codes.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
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

// The library's result codes as the interface documents them, each value
// and text written out here once: the public header's constants and the
// library's failure table must both say the same.
struct DocumentedFailure {
  int32_t headerCode;  // the public header's constant
  int32_t code;
  std::string_view text;
  bool appendsErrorNumber;  // "+ n": the failing socket call's error number follows
  ktn::Reach reach;         // whether a posting that ends so may have been booked
};
using enum ktn::Reach;
constexpr DocumentedFailure kDocumented[] = {
    {KTN_INVALID_REQUEST_FORMAT, -10000, "Invalid Request Format.", false, kNothingSent},
    {KTN_INVALID_ACCOUNT_FORMAT, -10001, "Invalid Account Format.", false, kNothingSent},
    {KTN_CONNECTION_ERROR, -11000, "TCP/IP Socket Connection Error. ", true, kNothingSent},
    {KTN_SENDING_FAILED, -11001, "TCP/IP Socket Error - Sending TO Clearing Terminal.", true,
     kMayHaveReached},
    {KTN_RECEIVING_FAILED, -11002, "TCP/IP Socket Error - Receiving from Clearing Terminal.", true,
     kMayHaveReached},
    {KTN_LRC_CHECK_FAILED, -11003, "Received response - LRC Check failed.", false, kMayHaveReached},
    {KTN_KEY_RECEIVING_FAILED, -11011, "RSA Key receiving failed.", false, kNothingSent},
    {KTN_KEY_ENCRYPTING_FAILED, -11012, "RSA Key Encrypting failed.", false, kNothingSent},
};

// The index of the first row that the header or the table contradicts, or
// the number of rows (a failed assertion below shows the index).
constexpr std::size_t FirstContradicted() {
  for (std::size_t i = 0; i < std::size(kDocumented); ++i) {
    const DocumentedFailure& d = kDocumented[i];
    const ktn::Failure* row = ktn::FindFailure(ktn::kLibraryFailures, d.code);
    if (d.headerCode != d.code || row == nullptr || row->text != d.text ||
        row->appendsErrorNumber != d.appendsErrorNumber || row->reach != d.reach) {
      return i;
    }
  }
  return std::size(kDocumented);
}
constexpr std::size_t kFirstContradicted = FirstContradicted();
static_assert(kFirstContradicted == std::size(kDocumented), "a code, text or reach differs");
static_assert(std::size(ktn::kLibraryFailures) == std::size(kDocumented),
              "a library code that the interface does not document");

// The plug-in's results.
static_assert(VELMORA_APPROVED == 0 && VELMORA_NOT_APPROVED == 99);
