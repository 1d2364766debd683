// Socket I/O of the simulator over select() and blocking calls.
#include "tools/transaction_server/socket_io.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace ktn::sim {
namespace {

// Moves bytes over a socket, with select() bounding each wait before a receive. ReceiveUntil is
// the core: it appends to the caller's buffer and reports why it stopped. WaitForPeerClose calls
// it repeatedly to drain a connection, and SendSplit builds on SendAll.
constexpr int kSplitPauseMs = 150;

}  // namespace

// bytes may already hold data, which done sees before anything is read. timeoutMs restarts with
// each wait, so a peer that keeps sending can hold the call longer.
Received ReceiveUntil(SOCKET s, std::string& bytes, std::size_t limit, int timeoutMs,
                      const std::function<bool(std::string_view)>& done) {
  std::array<char, 4096> chunk;
  while (!done(bytes)) {
    if (bytes.size() >= limit) return Received::kFull;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // Split into seconds and microseconds: 2500 ms becomes 2 and 500000.
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == 0) return Received::kTimedOut;
    if (ready < 0) return Received::kFailed;
    // Keeps bytes within limit: with 4096 held of 5000, at most 904 more are read.
    const int room = static_cast<int>(std::min(chunk.size(), limit - bytes.size()));
    const int got = recv(s, chunk.data(), room, 0);
    if (got == 0) return Received::kClosed;
    if (got < 0) return Received::kFailed;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return Received::kDone;
}

std::string_view ReceivedName(Received r) {
  switch (r) {
    case Received::kDone:
      return "done";
    case Received::kClosed:
      return "closed";
    case Received::kFailed:
      return "failed";
    case Received::kTimedOut:
      return "timed-out";
    case Received::kFull:
      break;
  }
  return "too-long";
}

bool SendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes; the loop goes on with the rest.
    const int sent = send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool SendSplit(SOCKET s, std::string_view bytes, std::size_t at) {
  at = std::min(at, bytes.size());
  if (!SendAll(s, bytes.substr(0, at))) return false;
  Sleep(kSplitPauseMs);
  return SendAll(s, bytes.substr(at));
}

// Adds to *received without clearing it, so the caller sets its starting value. A failed receive,
// such as a reset, also counts as closed.
bool WaitForPeerClose(SOCKET s, int timeoutMs, std::size_t* received) {
  std::string ignored;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    ignored.clear();
    // done never holds here, so a full buffer or a quiet slice of at most 250 ms just leads to
    // another round until the deadline.
    const Received r =
        ReceiveUntil(s, ignored, 4096, static_cast<int>(std::min<long long>(left, 250)),
                     [](std::string_view) { return false; });
    if (received != nullptr) *received += ignored.size();
    if (r == Received::kClosed || r == Received::kFailed) return true;
  }
}

void ResetConnection(platform::UniqueSocket& s) {
  // Linger on with zero seconds makes the close drop unsent data and send a reset.
  linger hard{1, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  s.reset();
}

}  // namespace ktn::sim
