// ktnclient: one transaction through ktnlink.dll from the command line, or
// a check of the server's key.
//
//   ktnclient balance CARD [options]
//   ktnclient post CARD CENTS [options]     CENTS < 0 debits, > 0 credits
//   ktnclient check [ADDRESS] [--port P]
//   ktnclient in-doubt [--csv] PATH...
//   ktnclient reconciled JOURNAL OP... --booked|--not-booked [--note TEXT]
//   ktnclient journal PATH
//
// options: --server A (127.0.0.1)  --port P (21793)  --terminal N (1)
//          --bill-type N (6)  --account-type N (0)  --customer N (0)
//          --sequence N (1)
//
// The library is loaded from this program's folder by full path and bound
// by name, as the plug-in does. A card ID with "=" (the text read from a
// card) goes as a type-2 request, any other as type 1. The server's texts
// are printed with every byte outside printable ASCII as \xHH. A posting
// that may have been booked (the library's failure after its request may
// have reached the server) is printed as in doubt. Exit status: 0
// approved, 1 declined, failed or in doubt, 2 usage or library errors.
//
// check sends the key request only and reads the server's key, as a
// transaction does before any account data leaves the station: it prints
// the key's bit length, the SHA-256 of its PUBLICKEYBLOB (the value that a
// station pins as ServerKeySHA256) and the milliseconds taken. Exit
// status: 0 for a key that the library would use, 1 otherwise, 2 usage.
//
// in-doubt reads stations' journals (each file named, FILE.1 only when
// named too; a folder for its *.log files, each with its .1) and prints
// each posting that may have been booked without the station knowing and
// that no operator has reconciled (tools/ktn_client/in_doubt.h), then
// their total; with --csv, as CSV. Exit status: 0 none, 1 some, 2 a file
// or folder that cannot be read (or usage).
//
// reconciled records in the journal what the card system's records showed
// for postings in doubt, one line per op (tools/ktn_client/reconciled.h):
// exit status 0 written, 1 the journal could not be written, 2 nothing
// written (an op not in doubt, no journal there, or usage).
//
// journal says whether the plug-in can keep its journal at PATH, and why
// not (tools/ktn_client/journal_check.h). Exit status: 0 usable, 1 not, 2
// usage.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/card_mask.h"
#include "common/module_folder.h"
#include "common/printable_text.h"
#include "common/win32_handles.h"
#include "ktnlink/failure.h"
#include "ktnlink/framing.h"
#include "ktnlink/interface.h"
#include "ktnlink/server_key.h"
#include "ktnlink/sha256.h"
#include "plugin/balance_text.h"
#include "plugin/settings_defaults.h"
#include "tools/ktn_client/in_doubt.h"
#include "tools/ktn_client/reconciled.h"
#include "tools/ktn_client/journal_check.h"
#include "tools/sample_request.h"

namespace {

struct Arguments {
  bool post = false;
  std::string card;
  long cents = 0;
  std::string server = "127.0.0.1";
  long port = ktn::kDefaultServerPort;
  long terminal = 1;
  long billType = velmora::kDefaultBillType;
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

constexpr char kUsage[] =
    "usage: ktnclient balance CARD [options]\n"
    "       ktnclient post CARD CENTS [options]   (CENTS < 0 debits, > 0 credits)\n"
    "       ktnclient check [ADDRESS] [--port P]\n"
    "       ktnclient in-doubt [--csv] PATH...   (journal files, or folders of them)\n"
    "       ktnclient reconciled JOURNAL OP... --booked|--not-booked [--note TEXT]\n"
    "       ktnclient journal PATH\n"
    "options: --server A  --port P  --terminal N  --bill-type N\n"
    "         --account-type N  --customer N  --sequence N\n";

struct InDoubtArguments {
  std::vector<std::string> paths;
  bool csv = false;
};

std::optional<InDoubtArguments> ParseInDoubt(int argc, char** argv) {
  InDoubtArguments a;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--csv") {
      a.csv = true;
    } else {
      a.paths.emplace_back(arg);
    }
  }
  if (a.paths.empty()) return std::nullopt;
  return a;
}

struct ReconciledArguments {
  std::string journal;
  std::vector<uint64_t> ops;  // each once, in the order named
  std::optional<ktn::client::Reconciliation> result;
  std::string note;
};

std::optional<ReconciledArguments> ParseReconciled(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  ReconciledArguments a;
  a.journal = argv[2];
  bool noted = false;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto take = [&](ktn::client::Reconciliation result) {
      const bool first = !a.result;
      a.result = result;
      return first;
    };
    uint64_t op = 0;
    if (arg == "--booked" || arg == "--not-booked") {
      if (!take(arg == "--booked" ? ktn::client::Reconciliation::kBooked
                                  : ktn::client::Reconciliation::kNotBooked)) {
        return std::nullopt;
      }
    } else if (arg == "--note") {
      if (noted || i + 1 >= argc) return std::nullopt;
      a.note = argv[++i];
      noted = true;
    } else if (const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), op);
               error == std::errc{} && end == arg.data() + arg.size() && op != 0) {
      if (std::find(a.ops.begin(), a.ops.end(), op) == a.ops.end()) a.ops.push_back(op);
    } else {
      return std::nullopt;
    }
  }
  if (a.ops.empty() || !a.result) return std::nullopt;
  return a;
}

// How long check waits for each further byte of the key.
constexpr DWORD kCheckReceiveTimeoutMs = 10000;

struct CheckArguments {
  std::string server = "127.0.0.1";
  long port = ktn::kDefaultServerPort;
};

std::optional<CheckArguments> ParseCheck(int argc, char** argv) {
  CheckArguments a;
  bool addressGiven = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port") {
      if (i + 1 >= argc || !ParseLong(argv[++i], a.port) || a.port < 0 || a.port > 65535) {
        return std::nullopt;
      }
    } else if (!addressGiven && !arg.starts_with("--")) {
      a.server = arg;
      addressGiven = true;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

// The key request, then the server's key, read until whole as the exchange
// reads it; the key is checked as the exchange checks it. No account data
// is sent.
int Check(const CheckArguments& args) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) {
    std::fprintf(stderr, "ktnclient: WSAStartup failed\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const int status = [&] {
    const platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(args.port));
    address.sin_addr.s_addr = inet_addr(args.server.c_str());
    if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "ktnclient: cannot connect to %s:%ld (%d)\n", args.server.c_str(),
                   args.port, WSAGetLastError());
      return 1;
    }
    const DWORD timeout = kCheckReceiveTimeoutMs;
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    if (send(s.get(), ktn::kKeyRequest.data(), static_cast<int>(ktn::kKeyRequest.size()), 0) !=
        static_cast<int>(ktn::kKeyRequest.size())) {
      std::fprintf(stderr, "ktnclient: cannot send the key request (%d)\n", WSAGetLastError());
      return 1;
    }
    ktn::ServerKeyReader reader;
    char chunk[512];
    while (reader.NeedsMore()) {
      const int got =
          recv(s.get(), chunk, static_cast<int>(std::min(sizeof chunk, reader.room())), 0);
      if (got <= 0) break;
      reader.Feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    const std::span<const uint8_t> received = reader.received();
    const std::span<const uint8_t> key = ktn::UsableServerKey(received);
    const auto ms = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
    if (key.empty()) {
      std::printf("key:    not usable (%zu bytes received)\n", received.size());
      std::printf("ms:     %lld\n", ms);
      return 1;
    }
    std::printf("key:    %lu bits\n", static_cast<unsigned long>(ktn::ServerKeyBits(key)));
    std::printf("sha256: %s\n", ktn::Sha256Hex(ktn::Sha256(key)).c_str());
    std::printf("ms:     %lld\n", ms);
    return 0;
  }();
  WSACleanup();
  return status;
}

// The balance as the plug-in's test panel shows it, without its label.
std::string BalanceText(int32_t cents) {
  char text[velmora::kBalanceTextMaxLength + 1];
  velmora::FormatBalanceText(cents, text, sizeof text);
  const std::string_view shown = text;
  return std::string(shown.substr(shown.find("= ") + 2));
}

// A text field of the response as a terminal may show it: up to its NUL
// or the field's end, the card masked in it, every byte outside printable
// ASCII as \xHH.
template <std::size_t N>
std::string ServerText(const char (&field)[N], std::string_view card) {
  return common::PrintableText(common::MaskCardIn({field, strnlen(field, N)}, card));
}

// What the result means for the account. A posting that failed after its
// request may have reached the server may have been booked: in doubt. A
// balance query moves no money, whatever its outcome.
const char* Verdict(const Arguments& args, uint8_t result, int32_t resultCode) {
  if (result == 1) return "approved";
  const ktn::Failure* failure = ktn::FindFailure(ktn::kLibraryFailures, resultCode);
  if (args.post && failure != nullptr && failure->reach == ktn::Reach::kMayHaveReached) {
    return "in doubt: the posting may have been booked";
  }
  return "not approved";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "journal") {
    if (argc != 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return ktn::client::ReportJournal(argv[2], stdout);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "in-doubt") {
    const std::optional<InDoubtArguments> report = ParseInDoubt(argc, argv);
    if (!report) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return ktn::client::ReportInDoubt(report->paths, report->csv, stdout);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "reconciled") {
    const std::optional<ReconciledArguments> record = ParseReconciled(argc, argv);
    if (!record) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return ktn::client::RecordReconciled(record->journal, record->ops, *record->result,
                                         record->note, stdout);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "check") {
    const std::optional<CheckArguments> check = ParseCheck(argc, argv);
    if (!check) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return Check(*check);
  }
  const std::optional<Arguments> args = Parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const platform::UniqueModule library = common::LoadBesideProgram("ktnlink.dll");
  if (!library) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "ktnclient: cannot load ktnlink.dll from %s (%lu)\n",
                 common::PrintableText(common::ModuleFolder()).c_str(), error);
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

  TransactionRequest request =
      ktn::sample::CardRequest(args->card.c_str(),
                               !args->post       ? KTN_TRANSACTION_BALANCE
                               : args->cents < 0 ? KTN_TRANSACTION_DEBIT
                                                 : KTN_TRANSACTION_CREDIT,
                               static_cast<int32_t>(args->cents < 0 ? -args->cents : args->cents));
  request.accountType = static_cast<uint16_t>(args->accountType);
  request.customerNumber = static_cast<uint16_t>(args->customer);
  request.date = date;
  request.time = time;
  request.terminalID = static_cast<int32_t>(args->terminal);
  request.billType = static_cast<uint16_t>(args->billType);
  request.sequenceNumber = static_cast<uint16_t>(args->sequence);

  TransactionResponse response{};
  const uint8_t result =
      transact(args->server.c_str(), static_cast<int32_t>(args->port), &request, &response);
  close();

  std::printf("result:      %u (%s)\n", result, Verdict(*args, result, response.resultCode));
  std::printf("resultCode:  %ld\n", static_cast<long>(response.resultCode));
  std::printf("balance:     %ld (%s)\n", static_cast<long>(response.balance),
              BalanceText(response.balance).c_str());
  std::printf("message:     %s\n", ServerText(response.message, args->card).c_str());
  std::printf("replyNumber: %ld\n", static_cast<long>(response.replyNumber));
  std::printf("replyText1:  %s\n", ServerText(response.replyText1, args->card).c_str());
  std::printf("replyText2:  %s\n", ServerText(response.replyText2, args->card).c_str());
  std::printf("replyFlag:   %u\n", response.replyFlag);
  return result == 1 ? 0 : 1;
}
