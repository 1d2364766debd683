// ktnclient: one transaction through ktnlink.dll from the command line.
//
//   ktnclient balance CARD [options]
//   ktnclient post CARD CENTS [options]     CENTS < 0 debits, > 0 credits
//
// options: --server A (127.0.0.1)  --port P (21793)  --terminal N (1)
//          --bill-type N (6)  --account-type N (0)  --customer N (0)
//          --sequence N (1)
//
// The library is loaded beside this program by file name and bound by name,
// as the plug-in does. A card ID with "=" (the text read from a card) goes
// as a type-2 request, any other as type 1. Exit status: 0 approved, 1
// declined or failed, 2 usage or library errors.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/win32_handles.h"
#include "ktnlink/interface.h"

namespace {

struct Arguments {
  bool post = false;
  std::string card;
  long cents = 0;
  std::string server = "127.0.0.1";
  long port = ktn::kDefaultServerPort;
  long terminal = 1;
  long billType = 6;
  long accountType = 0;
  long customer = 0;
  long sequence = 1;
};

bool ParseLong(std::string_view text, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

std::optional<Arguments> Parse(int argc, char** argv) {
  Arguments a;
  if (argc < 3) return std::nullopt;
  const std::string_view command = argv[1];
  a.card = argv[2];
  int i = 3;
  if (command == "post") {
    a.post = true;
    if (argc < 4 || !ParseLong(argv[3], a.cents) || a.cents == 0) return std::nullopt;
    i = 4;
  } else if (command != "balance") {
    return std::nullopt;
  }
  for (; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    long* number = option == "--port"           ? &a.port
                   : option == "--terminal"     ? &a.terminal
                   : option == "--bill-type"    ? &a.billType
                   : option == "--account-type" ? &a.accountType
                   : option == "--customer"     ? &a.customer
                   : option == "--sequence"     ? &a.sequence
                                                : nullptr;
    if (option == "--server") {
      a.server = value;
    } else if (number == nullptr || !ParseLong(value, *number)) {
      return std::nullopt;
    }
  }
  const auto in16 = [](long v) { return v >= 0 && v <= 65535; };
  if (!in16(a.port) || !in16(a.billType) || !in16(a.accountType) || !in16(a.customer) ||
      !in16(a.sequence) || a.cents == std::numeric_limits<long>::min()) {
    return std::nullopt;
  }
  return a;
}

using platform::FindExport;

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> args = Parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: ktnclient balance CARD [options]\n"
                 "       ktnclient post CARD CENTS [options]   (CENTS < 0 debits, > 0 credits)\n"
                 "options: --server A  --port P  --terminal N  --bill-type N\n"
                 "         --account-type N  --customer N  --sequence N\n");
    return 2;
  }

  const platform::UniqueModule library(LoadLibraryA("ktnlink.dll"));
  if (!library) {
    std::fprintf(stderr, "ktnclient: cannot load ktnlink.dll (%lu)\n", GetLastError());
    return 2;
  }
  const auto init = FindExport<KTNTranInitFn>(library.get(), "KTNTranInit");
  const auto transact = FindExport<KTNMakeTransactionFn>(library.get(), "KTNMakeTransaction");
  const auto close = FindExport<KTNTranCloseFn>(library.get(), "KTNTranClose");
  if (init == nullptr || transact == nullptr || close == nullptr) {
    std::fprintf(stderr, "ktnclient: ktnlink.dll lacks its transaction exports\n");
    return 2;
  }
  if (init() != 1) {
    std::fprintf(stderr, "ktnclient: KTNTranInit failed\n");
    return 2;
  }

  SYSTEMTIME now;
  GetLocalTime(&now);
  char date[16];
  char time[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", now.wHour, now.wMinute, now.wSecond);

  TransactionRequest request{};
  request.requestType = args->card.find('=') != std::string::npos ? 2 : 1;
  request.cardID = args->card.c_str();
  request.accountType = static_cast<uint16_t>(args->accountType);
  request.auxText1 = "";
  request.customerNumber = static_cast<uint16_t>(args->customer);
  request.transactionCode = !args->post ? 12 : args->cents < 0 ? 4 : 13;
  request.auxText2 = "";
  request.date = date;
  request.time = time;
  request.amount = static_cast<int32_t>(args->cents < 0 ? -args->cents : args->cents);
  request.terminalID = static_cast<int32_t>(args->terminal);
  request.billType = static_cast<uint16_t>(args->billType);
  request.sequenceNumber = static_cast<uint16_t>(args->sequence);

  TransactionResponse response{};
  const uint8_t result =
      transact(args->server.c_str(), static_cast<int32_t>(args->port), &request, &response);
  close();

  const long balance = response.balance;
  std::printf("result:      %u (%s)\n", result, result == 1 ? "approved" : "not approved");
  std::printf("resultCode:  %ld\n", static_cast<long>(response.resultCode));
  std::printf("balance:     %ld (%s%ld.%02ld)\n", balance, balance < 0 ? "-" : "",
              std::labs(balance) / 100, std::labs(balance) % 100);
  std::printf("message:     %s\n", response.message);
  std::printf("replyNumber: %ld\n", static_cast<long>(response.replyNumber));
  std::printf("replyText1:  %s\n", response.replyText1);
  std::printf("replyText2:  %s\n", response.replyText2);
  std::printf("replyFlag:   %u\n", response.replyFlag);
  return result == 1 ? 0 : 1;
}
