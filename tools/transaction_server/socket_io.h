// Blocking socket I/O of the simulator, with time-outs of its own: it
// must never hang on a client that stops talking.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/win32_handles.h"

namespace ktn::sim {

enum class Received { kDone, kClosed, kFailed, kTimedOut, kFull };
std::string_view ReceivedName(Received r);

// Receives into bytes until done(bytes) holds, the peer closes, a call
// fails, nothing arrives for timeoutMs, or bytes holds limit bytes.
Received ReceiveUntil(SOCKET s, std::string& bytes, std::size_t limit, int timeoutMs,
                      const std::function<bool(std::string_view)>& done);

bool SendAll(SOCKET s, std::string_view bytes);

// Two sends with a pause between them, so that they arrive apart: the first
// `at` bytes, then the rest.
bool SendSplit(SOCKET s, std::string_view bytes, std::size_t at);

// Waits until the peer closes (true) or timeoutMs pass (false), reading and
// dropping whatever it still sends; received, when given, counts it.
bool WaitForPeerClose(SOCKET s, int timeoutMs, std::size_t* received = nullptr);

// Closes with a reset (SO_LINGER 0) instead of an orderly close.
void ResetConnection(platform::UniqueSocket& s);

}  // namespace ktn::sim
