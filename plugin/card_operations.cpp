// The card operations: a balance query and an amount posting, each one
// TransactionRequest built from the station program's CardInfo record and
// the settings, run through the transaction library under the guard, and
// journaled.
#include "plugin/card_operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ktnlink/interface.h"
#include "ktnlink/wipe.h"
#include "plugin/card_dialog.h"
#include "plugin/failures.h"
#include "plugin/interface.h"
#include "plugin/module_state.h"
#include "plugin/settings.h"
#include "plugin/settings_journal.h"
#include "plugin/transaction_guard.h"
#include "plugin/transaction_options.h"

namespace velmora {
namespace {

constexpr int32_t kApproved = VELMORA_APPROVED;
constexpr int32_t kNotApproved = VELMORA_NOT_APPROVED;

constexpr uint16_t kLastSequenceNumber = 99;

constexpr char kTransactionNumberFormat[] = "TSN: TransID=%d";

// The CGI request-method variable: when a web server runs the station
// program, nobody sits at the screen to answer the card ID dialog.
constexpr char kRequestMethodVariable[] = "REQUEST_METHOD";
constexpr DWORD kRequestMethodBufferSize = 32;

constexpr char kEmptyText[] = "";

// 1 to 99, then 1 again; taken only while a request is filled.
uint16_t NextSequenceNumber() {
  ++g_module.SequenceCounter;
  if (g_module.SequenceCounter > kLastSequenceNumber) g_module.SequenceCounter = 1;
  return g_module.SequenceCounter;
}

// The date ("%04d%02d%02d") and time ("%02d:%02d:%02d") texts, each
// freshly formatted from the local clock, the date first.
const char* CurrentDateText() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::snprintf(g_module.DateText, sizeof g_module.DateText, "%04d%02d%02d", now.wYear, now.wMonth,
                now.wDay);
  return g_module.DateText;
}

const char* CurrentTimeText() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::snprintf(g_module.TimeText, sizeof g_module.TimeText, "%02d:%02d:%02d", now.wHour,
                now.wMinute, now.wSecond);
  return g_module.TimeText;
}

// Copies the response's message, up to its NUL or the end of its field,
// into the record's message within the plug-in's limit, and terminates it.
void TakeMessage(CardInfo& info, const TransactionResponse& response) {
  const std::size_t length =
      std::min(strnlen(response.message, sizeof response.message), kMessageLimit - 1);
  std::memcpy(info.message, response.message, length);
  info.message[length] = '\0';
}

// One of the plug-in's own failures, as the station gets it.
void Refuse(CardInfo& info, TransactionResponse& response, const ktn::Failure& failure) {
  ktn::SetFailure(response, failure);
  TakeMessage(info, response);
}

bool CardIDIsEmpty(const CardInfo& info) { return info.cardID[0] == '\0'; }

bool RequestMethodIsSet() {
  char value[kRequestMethodBufferSize] = {};
  return GetEnvironmentVariableA(kRequestMethodVariable, value, sizeof value) != 0;
}

// The card ID dialog, through the station program's dialog function; it
// writes the typed or swiped card ID into the record. 0 is a cancel.
INT_PTR AskForCardID(CardInfo& info, HWND parent) {
  return DialogBoxSlot(g_module.StationFunctions)(g_module.ModuleInstance, kCardDialogTemplate,
                                                  parent, CardIdDialogProc,
                                                  reinterpret_cast<LPARAM>(info.cardID));
}

// The card ID that a request carries: at most 127 bytes of the record's
// field, up to its NUL, and a NUL, whether or not the station left one in
// its 128 bytes. Wiped when it goes: the station's record is the only copy
// that outlives the call.
struct RequestCardID {
  char text[sizeof(CardInfo::cardID)] = {};
  explicit RequestCardID(const CardInfo& info) {
    const std::size_t length = strnlen(info.cardID, sizeof text - 1);
    std::memcpy(text, info.cardID, length);
  }
  RequestCardID(const RequestCardID&) = delete;
  RequestCardID& operator=(const RequestCardID&) = delete;
  ~RequestCardID() { ktn::Wipe(text, sizeof text); }
};

TransactionRequest FillRequest(const RequestCardID& cardID, int32_t transactionCode,
                               int32_t amount) {
  TransactionRequest request{};
  request.requestType =
      std::strchr(cardID.text, '=') != nullptr ? KTN_REQUEST_CARD_TEXT : KTN_REQUEST_CARD_NUMBER;
  request.cardID = cardID.text;
  request.accountType = static_cast<uint16_t>(g_settings.AccountType);
  request.auxText1 = kEmptyText;
  request.customerNumber = static_cast<uint16_t>(g_settings.CustomerNumber);
  request.transactionCode = transactionCode;
  request.auxText2 = kEmptyText;
  request.date = CurrentDateText();
  request.time = CurrentTimeText();
  request.auxFlag = 0;
  request.amount = amount;
  request.auxValue = 0;
  request.terminalID = g_settings.TerminalID;
  request.billType = static_cast<uint16_t>(g_settings.BillType);
  request.auxNumber = 0;
  request.sequenceNumber = NextSequenceNumber();
  return request;
}

struct TransactionCall {
  const TransactionRequest* request;
  TransactionResponse* response;
  bool approved;
};

void MakeTransaction(void* context) {
  auto& call = *static_cast<TransactionCall*>(context);
  call.approved = g_module.MakeTransactionFunction(g_settings.ServerAddress, g_settings.PortNumber,
                                                   call.request, call.response) != 0;
}

// What an operation leaves for its journal lines besides the record.
struct OperationResult {
  CardOperation operation;
  uint64_t op = 0;  // the journal's, from the posting's begun line; 0: the final line takes one
  DWORD started = GetTickCount();
  TransactionResponse response{};  // resultCode: the library's, the server's or the plug-in's
  TransactionRequest request{};    // as sent, when requestFilled
  bool requestFilled = false;
  const char* reason = nullptr;  // why the plug-in refused on its own, or why the key failed
  KeyFailure keyFailure;         // for -11012 from the library

  explicit OperationResult(CardOperation kind) : operation(kind) {}

  OperationRecord Record(const CardInfo& info, const char* cardID, int32_t amount,
                         int32_t status) const {
    return OperationRecord{operation,
                           op,
                           cardID,
                           amount,
                           requestFilled ? &request : nullptr,
                           GetTickCount() - started,
                           status,
                           response.resultCode,
                           info.message,
                           reason,
                           keyFailure.showsKey ? keyFailure.sha256 : nullptr};
  }
};

constexpr char kPinNotAppliedReason[] = "pin-not-applied";

// KTNMakeTransaction under the guard, with the plug-in's own options handed
// over right before it (a station program may have set others). A pin that
// the library did not take (an older ktnlink.dll without KTNSetOptions, or
// one that refused the record) refuses the transaction: a pinned station
// never talks to an unchecked server. An access violation inside the call
// counts as not approved, with fault in the response. A posting's begun
// line is on disk before the library gets the request: a journal that
// cannot take it refuses the posting.
bool RunTransaction(const CardInfo& info, int32_t amount, OperationResult& result,
                    const ktn::Failure& fault) {
  if (ApplyTransactionOptions() != OptionsOutcome::kApplied &&
      g_settings.ServerKey.state == ServerKeyPin::State::kSet) {
    ktn::SetFailure(result.response, ktn::kKeyEncryptingFailed);
    result.reason = kPinNotAppliedReason;
    return false;
  }
  const ServerKeySample keyBefore = SampleServerKey();
  if (IsPosting(result.operation)) {
    const RequestCardID cardID(info);
    const JournalWrite begun = JournalBegun(result.Record(info, cardID.text, amount, kNotApproved));
    if (!begun) {
      SetJournalFailure(result.response, begun.fault);
      result.reason = FaultWord(begun.fault).data();
      return false;
    }
    result.op = begun.op;
  }
  TransactionCall call{&result.request, &result.response, false};
  if (RunGuarded(MakeTransaction, &call)) {
    ktn::SetFailure(result.response, fault);
    return false;
  }
  if (!call.approved && result.response.resultCode == ktn::kKeyEncryptingFailed.code) {
    result.keyFailure = KeyFailureOf(keyBefore, SampleServerKey(), g_settings.ServerKey);
    result.reason = result.keyFailure.reason;
  }
  return call.approved;
}

// The pin and the time limits as they are now, so that a station that
// stays loaded follows a key rotation; a change reaches the journal before
// the operation's own lines.
void TakeCurrentSettings() {
  if (RereadTransactionSettings()) JournalSettingsInForce();
}

constexpr char kMalformedPinReason[] = "server-key-pin-malformed";

// A pin that is set but neither one nor two pins of 64 hex digits: nothing goes to the library,
// so that a broken provisioning never means an unpinned station.
bool RefusedForMalformedPin(CardInfo& info, OperationResult& result) {
  if (g_settings.ServerKey.state != ServerKeyPin::State::kMalformed) return false;
  Refuse(info, result.response, ktn::kKeyEncryptingFailed);
  result.reason = kMalformedPinReason;
  return true;
}

int32_t RunBalanceQuery(CardInfo& info, OperationResult& result) {
  TransactionResponse& response = result.response;
  info.balance = 0;
  info.message[0] = '\0';
  HWND const activeWindow = GetActiveWindow();

  if (g_module.LibraryLoaded == 0) {
    Refuse(info, response, kLibraryNotLoaded);
    return kNotApproved;
  }
  TakeCurrentSettings();
  if (RefusedForMalformedPin(info, result)) return kNotApproved;

  if (!RequestMethodIsSet() && CardIDIsEmpty(info)) {
    // Any result but 0, the dialog function's failure value -1 included,
    // counts as confirmed.
    if (AskForCardID(info, activeWindow) == 0) {
      info.cardID[0] = '\0';
      Refuse(info, response, kCardEntryCancelled);
      if (activeWindow != nullptr) PostMessageA(activeWindow, WM_CLOSE, 0, 0);
      return kNotApproved;
    }
  }

  const RequestCardID cardID(info);
  result.request = FillRequest(cardID, KTN_TRANSACTION_BALANCE, 0);
  result.requestFilled = true;
  if (!RunTransaction(info, 0, result, kBalanceQueryFault)) {
    TakeMessage(info, response);
    return kNotApproved;
  }
  info.balance = response.balance;
  return kApproved;
}

int32_t RunPosting(CardInfo& info, int32_t amount, OperationResult& result) {
  TransactionResponse& response = result.response;
  if (g_module.LibraryLoaded == 0) {
    Refuse(info, response, kLibraryNotLoaded);
    return kNotApproved;  // the balance keeps what the station program left in it
  }
  info.balance = 0;
  info.message[0] = '\0';
  TakeCurrentSettings();
  if (RefusedForMalformedPin(info, result)) return kNotApproved;

  // The lowest 32-bit amount has no magnitude in 32 bits: it is refused
  // like 0 rather than sent as a negative amount.
  if (amount == 0 || amount == std::numeric_limits<int32_t>::min()) {
    Refuse(info, response, kInvalidAmount);
    return kNotApproved;
  }
  const int32_t transactionCode = amount < 0 ? KTN_TRANSACTION_DEBIT : KTN_TRANSACTION_CREDIT;
  const int32_t magnitude = amount < 0 ? -amount : amount;

  if (CardIDIsEmpty(info) && AskForCardID(info, GetActiveWindow()) == 0) {
    Refuse(info, response, kPostingCancelled);  // no message, the card ID as it is
    return kNotApproved;
  }

  const RequestCardID cardID(info);
  result.request = FillRequest(cardID, transactionCode, magnitude);
  result.requestFilled = true;
  if (!RunTransaction(info, amount, result, kPostingFault)) {
    TakeMessage(info, response);
    return kNotApproved;
  }
  info.balance = response.balance;
  std::snprintf(info.message, kMessageLimit, kTransactionNumberFormat,
                static_cast<int>(result.request.sequenceNumber));
  return kApproved;
}

void Journal(const CardInfo& info, int32_t amount, int32_t status, const OperationResult& result) {
  const RequestCardID cardID(info);
  JournalOperation(result.Record(info, cardID.text, amount, status));
}

}  // namespace

int32_t QueryBalance(CardInfo& info, CardOperation operation) {
  OperationResult result(operation);
  const int32_t status = RunBalanceQuery(info, result);
  Journal(info, 0, status, result);
  return status;
}

int32_t PostAmount(CardInfo& info, int32_t amount, CardOperation operation) {
  OperationResult result(operation);
  const int32_t status = RunPosting(info, amount, result);
  Journal(info, amount, status, result);
  return status;
}

}  // namespace velmora

extern "C" int32_t ReadCardInfo(CardInfo* info) {
  return velmora::QueryBalance(*info, velmora::CardOperation::kBalance);
}

extern "C" int32_t DoCardTransaction(CardInfo* info, int32_t amount) {
  return velmora::PostAmount(*info, amount, velmora::CardOperation::kPost);
}

extern "C" int32_t SetReaderDisplayText(...) { return 0; }

extern "C" int32_t EjectCard(...) { return 0; }
