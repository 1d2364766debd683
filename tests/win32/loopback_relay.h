// Servers of the tests' own on 127.0.0.1 that a real server cannot play: a
// listener whose connects hang, and a relay between the library and the
// simulator that paces the server's answers or switches between servers.
// The socket layer must be started.
#pragma once

#include "common/win32_handles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ktn::test {

// A socket listening on a free loopback port (a backlog of 1), and its
// port; empty when none could be made.
inline platform::UniqueSocket LoopbackListener(uint16_t& port) {
  platform::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  int length = sizeof address;
  if (!listener ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  port = ntohs(address.sin_port);
  return listener;
}

// A listening socket whose backlog is full: a connect to it hangs.
class UnacceptedListener {
 public:
  UnacceptedListener() {
    listener_ = LoopbackListener(port_);
    if (!listener_) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Connects that fill the backlog, left pending; the listener's queue
    // holds the first of them once it is connected.
    fd_set connected;
    FD_ZERO(&connected);
    for (int i = 0; i < 8; ++i) {
      platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
      u_long nonBlocking = 1;
      ioctlsocket(s.get(), FIONBIO, &nonBlocking);
      connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (i == 0) FD_SET(s.get(), &connected);
      fillers_.push_back(std::move(s));
    }
    timeval limit{60, 0};
    if (select(0, nullptr, &connected, nullptr, &limit) != 1) port_ = 0;  // no backlog to fill
  }
  uint16_t port() const { return port_; }

 private:
  platform::UniqueSocket listener_;
  std::vector<platform::UniqueSocket> fillers_;
  uint16_t port_ = 0;
};

// How the relay below hands one of the server's answers on: after delayMs,
// in pieces of `piece` bytes, gapMs apart; a piece of 0 hands on what comes
// as it comes.
struct Pace {
  std::size_t piece = 0;
  int gapMs = 0;
  int delayMs = 0;
};

// What a reflecting relay makes of the envelope's message part (the
// request under the session key, as hex) to send back as the reply.
using Reflect = std::string (*)(std::string_view messagePart);

// Sits between the library and a server: what the library sends goes on at
// once; the server's key (what it sends before the library's envelope) and
// its reply reach the library paced. A connection ends when either side
// closes and what the relay holds is handed on, or after 90 s. It relays
// one connection, waiting at most 90 s for it, or with kEveryConnection
// each connection in turn, to the server that Retarget last named, until
// it is destroyed. A reflecting relay (reflect set) hands on the key but
// keeps the envelope from the server: it closes the server's connection and
// sends reflect(message part) back as the reply, as a party in the middle
// that has no session key can.
class PacedRelay {
 public:
  enum Connections { kOneConnection, kEveryConnection };

  PacedRelay(uint16_t serverPort, Pace key = {}, Pace reply = {}, Reflect reflect = nullptr,
             Connections connections = kOneConnection)
      : target_(serverPort) {
    listener_ = LoopbackListener(port_);
    if (!listener_) return;
    thread_ = std::thread(
        [this, key, reply, reflect, connections] { Run(key, reply, reflect, connections); });
  }
  ~PacedRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  PacedRelay(const PacedRelay&) = delete;
  PacedRelay& operator=(const PacedRelay&) = delete;

  uint16_t port() const { return port_; }
  // The server of the connections accepted from now on.
  void Retarget(uint16_t serverPort) { target_ = serverPort; }

 private:
  static constexpr DWORD kLifetimeMs = 90000;
  static constexpr DWORD kStopCheckMs = 200;
  static constexpr std::size_t kKeyRequestLength = 13;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    return address;
  }

  // Milliseconds from now until tick (0 when it has come).
  static long Until(DWORD tick) {
    const auto left = static_cast<int32_t>(tick - GetTickCount());
    return left > 0 ? left : 0;
  }

  static int WaitReadable(SOCKET s, DWORD ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    return select(0, &readable, nullptr, nullptr, &limit);
  }

  // Whether a connection is waiting: within kLifetimeMs for the one
  // connection, until the relay is destroyed for every connection.
  bool WaitForConnection(Connections connections) {
    const DWORD began = GetTickCount();
    while (connections == kEveryConnection ? !stop_.load() : GetTickCount() - began < kLifetimeMs) {
      const int ready = WaitReadable(listener_.get(), kStopCheckMs);
      if (ready != 0) return ready == 1;
    }
    return false;
  }

  void Run(Pace key, Pace reply, Reflect reflect, Connections connections) {
    do {
      if (!WaitForConnection(connections)) return;
      const platform::UniqueSocket client(accept(listener_.get(), nullptr, nullptr));
      if (client) Relay(client.get(), target_.load(), key, reply, reflect);
    } while (connections == kEveryConnection);
  }

  void Relay(SOCKET client, uint16_t serverPort, Pace key, Pace reply, Reflect reflect) {
    const DWORD began = GetTickCount();
    platform::UniqueSocket server(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Loopback(serverPort);
    if (!server ||
        connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    std::string held;      // from the server, not yet handed on
    std::string envelope;  // kept from the server by a reflecting relay
    std::size_t fromClient = 0;
    bool replyBegun = false;
    bool serverClosed = false;
    DWORD nextPiece = GetTickCount();
    std::array<char, 4096> buffer;
    while (GetTickCount() - began < kLifetimeMs) {
      const Pace& pace = fromClient > kKeyRequestLength ? reply : key;
      if (!held.empty() && Until(nextPiece) == 0) {
        const std::size_t n = pace.piece == 0 ? held.size() : std::min(pace.piece, held.size());
        if (send(client, held.data(), static_cast<int>(n), 0) <= 0) return;
        held.erase(0, n);
        nextPiece = GetTickCount() + pace.gapMs;
      }
      if (held.empty() && serverClosed) return;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(client, &readable);
      if (!serverClosed) FD_SET(server.get(), &readable);
      const long waitMs = held.empty() ? 200 : Until(nextPiece);
      timeval limit{waitMs / 1000, waitMs % 1000 * 1000};
      if (select(0, &readable, nullptr, nullptr, &limit) == SOCKET_ERROR) return;
      if (FD_ISSET(client, &readable)) {
        const int n = recv(client, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n <= 0) return;
        const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
        // A reflecting relay hands on the key request only.
        const std::size_t onward =
            reflect == nullptr
                ? got.size()
                : std::min(got.size(), kKeyRequestLength - std::min(fromClient, kKeyRequestLength));
        if (onward > 0 && send(server.get(), got.data(), static_cast<int>(onward), 0) !=
                              static_cast<int>(onward)) {
          return;
        }
        fromClient += got.size();
        envelope.append(got.substr(onward));
        const std::size_t etx = envelope.find('\x03');
        if (etx != std::string::npos && !serverClosed) {
          const std::size_t amp = envelope.find('&');
          if (amp < etx) held += reflect(std::string_view(envelope).substr(amp + 1, etx - amp - 1));
          nextPiece = GetTickCount() + reply.delayMs;
          replyBegun = true;
          server.reset();
          serverClosed = true;
        }
      }
      if (!serverClosed && FD_ISSET(server.get(), &readable)) {
        const int n = recv(server.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n <= 0) {
          serverClosed = true;
          continue;
        }
        // An answer's first bytes wait for its delay.
        const bool replying = fromClient > kKeyRequestLength;
        if (held.empty() && (replying ? !replyBegun : fromClient == kKeyRequestLength)) {
          nextPiece = GetTickCount() + (replying ? reply : key).delayMs;
        }
        replyBegun = replyBegun || replying;
        held.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }

  platform::UniqueSocket listener_;
  uint16_t port_ = 0;
  std::atomic<uint16_t> target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ktn::test
