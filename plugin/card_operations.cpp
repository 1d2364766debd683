// The card operations: a balance query and an amount posting, each one
// TransactionRequest built from the station program's CardInfo record and
// the settings, run through the transaction library under the guard.
#include "plugin/card_operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ktnlink/interface.h"
#include "plugin/card_dialog.h"
#include "plugin/plugin_main.h"
#include "plugin/settings.h"
#include "plugin/station_host.h"
#include "plugin/transaction_guard.h"

namespace velmora {
namespace {

constexpr int32_t kApproved = 0;
constexpr int32_t kNotApproved = 99;

constexpr int32_t kBalanceQuery = 12;
constexpr int32_t kCredit = 13;
constexpr int32_t kDebit = 4;

constexpr uint16_t kLastSequenceNumber = 99;

// The plug-in never writes more than this into CardInfo::message, the NUL
// included; the rest of the field is the station program's.
constexpr std::size_t kMessageLimit = 255;

constexpr char kNotLoadedText[] = "ktnlink.dll not loaded.";
constexpr char kInvalidAmountText[] = "Invalid amount specified.";
constexpr char kCancelledText[] = "User cancelled.";
constexpr char kReadFaultText[] = "Unknown error: 9191";
constexpr char kPostFaultText[] = "Unknown error: 9292";
constexpr char kTransactionNumberFormat[] = "TSN: TransID=%d";

// The CGI request-method variable: when a web server runs the station
// program, nobody sits at the screen to answer the card ID dialog.
constexpr char kRequestMethodVariable[] = "REQUEST_METHOD";
constexpr DWORD kRequestMethodBufferSize = 32;

constexpr char kEmptyText[] = "";

// Module-wide, rewritten for every request (calls do not overlap).
uint16_t g_sequenceCounter = 0;
char g_dateText[32] = {};
char g_timeText[32] = {};

// Copies at most sourceSize bytes of source, up to its NUL, into the
// record's message, within the plug-in's limit, and terminates it.
void SetMessage(CardInfo& info, const char* source, std::size_t sourceSize) {
  const std::size_t length = std::min(strnlen(source, sourceSize), kMessageLimit - 1);
  std::memcpy(info.message, source, length);
  info.message[length] = '\0';
}

template <std::size_t N>
void SetMessage(CardInfo& info, const char (&text)[N]) {
  SetMessage(info, text, N);
}

bool CardIDIsEmpty(const CardInfo& info) { return info.cardID[0] == '\0'; }

bool RequestMethodIsSet() {
  char value[kRequestMethodBufferSize] = {};
  return GetEnvironmentVariableA(kRequestMethodVariable, value, sizeof value) != 0;
}

// The card ID dialog, through the station program's dialog function; it
// writes the typed or swiped card ID into the record. 0 is a cancel.
INT_PTR AskForCardID(CardInfo& info, HWND parent) {
  return g_module.StationFunctions.dialogBox(g_module.ModuleInstance, kCardDialogTemplate, parent,
                                             CardIdDialogProc,
                                             reinterpret_cast<LPARAM>(info.cardID));
}

TransactionRequest FillRequest(const CardInfo& info, int32_t transactionCode, int32_t amount) {
  const std::size_t cardIDLength = strnlen(info.cardID, sizeof info.cardID);
  TransactionRequest request{};
  request.requestType = std::memchr(info.cardID, '=', cardIDLength) != nullptr ? 2 : 1;
  request.cardID = info.cardID;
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

// KTNMakeTransaction under the guard. An access violation inside it counts
// as not approved, with faultText as the response's message.
template <std::size_t N>
bool RunTransaction(const TransactionRequest& request, TransactionResponse& response,
                    const char (&faultText)[N]) {
  static_assert(N <= sizeof response.message);
  TransactionCall call{&request, &response, false};
  if (RunGuarded(MakeTransaction, &call)) {
    std::memcpy(response.message, faultText, N);
    return false;
  }
  return call.approved;
}

}  // namespace

uint16_t NextSequenceNumber() {
  ++g_sequenceCounter;
  if (g_sequenceCounter > kLastSequenceNumber) g_sequenceCounter = 1;
  return g_sequenceCounter;
}

const char* CurrentDateText() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::snprintf(g_dateText, sizeof g_dateText, "%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
  return g_dateText;
}

const char* CurrentTimeText() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::snprintf(g_timeText, sizeof g_timeText, "%02d:%02d:%02d", now.wHour, now.wMinute,
                now.wSecond);
  return g_timeText;
}

}  // namespace velmora

using namespace velmora;

extern "C" int32_t ReadCardInfo(CardInfo* info) {
  int32_t status = kNotApproved;
  info->balance = 0;
  info->message[0] = '\0';
  HWND const activeWindow = GetActiveWindow();

  if (g_module.LibraryLoaded == 0) {
    SetMessage(*info, kNotLoadedText);
    return status;
  }

  if (!RequestMethodIsSet() && CardIDIsEmpty(*info)) {
    // Any result but 0, the dialog function's failure value -1 included,
    // counts as confirmed.
    if (AskForCardID(*info, activeWindow) == 0) {
      info->cardID[0] = '\0';
      SetMessage(*info, kCancelledText);
      if (activeWindow != nullptr) PostMessageA(activeWindow, WM_CLOSE, 0, 0);
      return status;
    }
  }

  const TransactionRequest request = FillRequest(*info, kBalanceQuery, 0);
  TransactionResponse response{};
  if (RunTransaction(request, response, kReadFaultText)) {
    status = kApproved;
    info->balance = response.balance;
  } else {
    SetMessage(*info, response.message, sizeof response.message);
  }
  return status;
}

extern "C" int32_t DoCardTransaction(CardInfo* info, int32_t amount) {
  int32_t status = kNotApproved;
  if (g_module.LibraryLoaded == 0) {
    SetMessage(*info, kNotLoadedText);
    return status;  // the balance keeps what the station program left in it
  }
  info->balance = 0;
  info->message[0] = '\0';

  // The lowest 32-bit amount has no magnitude in 32 bits: it is refused
  // like 0 rather than sent as a negative amount.
  if (amount == 0 || amount == std::numeric_limits<int32_t>::min()) {
    SetMessage(*info, kInvalidAmountText);
    return status;
  }
  const int32_t transactionCode = amount < 0 ? kDebit : kCredit;
  const int32_t magnitude = amount < 0 ? -amount : amount;

  if (CardIDIsEmpty(*info) && AskForCardID(*info, GetActiveWindow()) == 0) {
    return status;  // cancelled: no message, the card ID as it is
  }

  const TransactionRequest request = FillRequest(*info, transactionCode, magnitude);
  TransactionResponse response{};
  if (RunTransaction(request, response, kPostFaultText)) {
    status = kApproved;
    info->balance = response.balance;
    std::snprintf(info->message, kMessageLimit, kTransactionNumberFormat,
                  static_cast<int>(request.sequenceNumber));
  } else {
    SetMessage(*info, response.message, sizeof response.message);
  }
  return status;
}

extern "C" int32_t SetReaderDisplayText(...) { return 0; }

extern "C" int32_t EjectCard(...) { return 0; }
