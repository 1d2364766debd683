// transaction_server: plays the card system's transaction server on
// 127.0.0.1, for the tests, the demo and the benchmark.
//
//   transaction_server [--port P] [--accounts FILE] [--key-bits BITS] [--key FILE]
//                      [--max-connections N] [--stop-on-eof] [--control]
//   transaction_server --stop [--port P]
//   transaction_server --help        the options and the faults (faults.h)
//
// Each connection is one transaction: the key request, the server's public
// key (a PUBLICKEYBLOB), the envelope (the session key under RSA, "&", the
// request under the text cipher, ETX) and the reply under the session key,
// as hex. A connection that begins with "CTL " carries one control command
// instead (control_plan.h): with --control, it sets what the next
// transaction does, so that one server runs a whole table of test cases;
// without it, only ping and quit are taken. Each connection is served on a
// thread of its own. One line per connection goes to stdout; card IDs
// appear there masked.
//
// The server stops on "CTL quit", on a "quit" line on stdin, on Ctrl-C,
// after --max-connections transactions, and with --stop-on-eof when stdin
// ends (so a test's server ends with the test).
#include "common/win32_handles.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/transaction_server/faults.h"
#include "tools/transaction_server/server.h"
#include "tools/transaction_server/socket_io.h"

namespace ktn::sim {
namespace {

// Set by Ctrl-C, stdin, "CTL quit" and the connection limit.
std::atomic<bool> g_stop{false};

bool ParseLong(std::string_view text, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    long number = 0;
    if (arg == "--port") {
      const auto v = value();
      if (!v || !ParseLong(*v, number) || number < 0 || number > 65535) return std::nullopt;
      o.port = static_cast<uint16_t>(number);
    } else if (arg == "--accounts") {
      const auto v = value();
      if (!v) return std::nullopt;
      o.accountsFile = *v;
    } else if (arg == "--key-bits") {
      const auto v = value();
      if (!v || !ParseLong(*v, number) ||
          (number != 512 && number != 1024 && number != 2048 && number != 4096)) {
        return std::nullopt;
      }
      o.keyBits = static_cast<int>(number);
    } else if (arg == "--key") {
      const auto v = value();
      if (!v || v->empty()) return std::nullopt;
      o.keyFile = *v;
    } else if (arg == "--max-connections") {
      const auto v = value();
      if (!v || !ParseLong(*v, number) || number < 1) return std::nullopt;
      o.maxConnections = number;
    } else if (arg == "--stop-on-eof") {
      o.stopOnEof = true;
    } else if (arg == "--stop") {
      o.stopServer = true;
    } else if (arg == "--control") {
      o.control = true;
    } else if (arg == "--help") {
      o.help = true;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  g_stop = true;
  return TRUE;
}

// Reads stdin for "quit"; at its end stops the server when asked to. Uses
// the raw handle, so that it holds no lock of the C runtime.
void WatchStdin(bool stopOnEof) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  std::array<char, 256> chunk;
  for (;;) {
    DWORD got = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !ReadFile(in, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) || got == 0) {
      if (stopOnEof) g_stop = true;
      return;
    }
    line.append(chunk.data(), got);
    for (std::size_t eol; (eol = line.find('\n')) != std::string::npos; line.erase(0, eol + 1)) {
      std::string_view word = std::string_view(line).substr(0, eol);
      if (word.ends_with('\r')) word.remove_suffix(1);
      if (word == "quit") {
        g_stop = true;
        return;
      }
    }
    if (line.size() > 4096) line.clear();
  }
}

// A system thread rather than std::thread: the released simulator is built
// by the runtime that runs on Windows XP, which has no std::thread.
DWORD WINAPI WatchStdinThread(void* stopOnEof) {
  WatchStdin(stopOnEof != nullptr);
  return 0;
}

// --stop: asks the server on the port to quit.
int StopServer(uint16_t port) {
  platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "transaction_server: no server on 127.0.0.1:%u (%d)\n", port,
                 WSAGetLastError());
    return 1;
  }
  std::string answer;
  if (!SendAll(s.get(), "CTL quit\n") ||
      ReceiveUntil(s.get(), answer, 256, 10000,
                   [](std::string_view b) { return b.find('\n') != b.npos; }) != Received::kDone) {
    std::fprintf(stderr, "transaction_server: no answer from 127.0.0.1:%u\n", port);
    return 1;
  }
  PrintLine("stop: " + answer.substr(0, answer.find('\n')));
  return answer.starts_with("OK") ? 0 : 1;
}

}  // namespace
}  // namespace ktn::sim

int main(int argc, char** argv) {
  using namespace ktn::sim;
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options || options->help) {
    std::FILE* out = options ? stdout : stderr;
    std::fputs(
        "usage: transaction_server [--port P] [--accounts FILE] [--key-bits BITS]\n"
        "                          [--key FILE] [--max-connections N] [--stop-on-eof]\n"
        "                          [--control]\n"
        "       transaction_server --stop [--port P]\n"
        "       transaction_server --help\n"
        "--port 0 picks a free port; the first line printed names it.\n"
        "--control: take the control commands that change answers (CTL next, clear).\n"
        "--key-bits: 512, 1024, 2048 (the default) or 4096.\n"
        "--key FILE: keep the key pair in FILE: loaded from it, or made (of\n"
        "  --key-bits) and written there, for its owner only, when FILE is missing.\n"
        "The faults of \"CTL next fault=NAME\", with the phase they act in:\n",
        out);
    std::fputs(FaultHelp().c_str(), out);
    return options ? 0 : 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "transaction_server: WSAStartup failed\n");
    return 2;
  }
  if (options->stopServer) return StopServer(options->port);

  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // Its handle closes at the end; the thread ends with the process.
  platform::UniqueKernelHandle watcher(CreateThread(
      nullptr, 0, WatchStdinThread, options->stopOnEof ? &g_stop : nullptr, 0, nullptr));
  const int status = Server(*options, g_stop).Run();
  WSACleanup();
  return status;
}
