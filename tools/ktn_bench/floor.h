// The floors of ktn_bench: a transaction's platform calls in the library's
// order and nothing else. A fresh connection, the 13-byte key request, the
// server's key read whole, CoCreateGuid with its text, the provider
// context, the key import, one RSA encryption, and the envelope of the
// same length, then the reply read to the server's close. The message part
// is enciphered once, before timing, under a fixed session key, whose RSA
// part is encrypted afresh each time; a floor neither encodes, enciphers,
// deciphers nor parses anything.
#pragma once

#include "common/win32_handles.h"

#include <cstdint>
#include <string>

#include "ktnlink/interface.h"
#include "tools/sample_request.h"

namespace ktn::bench {

// The benchmark's transaction: a balance query of the simulator's demo
// card, the same for the library, its floors and another build.
inline TransactionRequest BenchRequest() { return sample::CardRequest("6036001234567890"); }

// The floor's fixed material: the envelope's message part and the session
// key text it was enciphered under.
struct FloorMaterial {
  std::string keyText;
  std::string messagePart;
};

// The material for BenchRequest.
FloorMaterial MakeFloorMaterial();

// Where a floor transaction's time goes.
struct FloorPhases {
  double keyMs = 0;     // connect, key request, the key read whole
  double cryptoMs = 0;  // GUID, contexts, import, RSA encryption
  double replyMs = 0;   // envelope out, reply in until the server closes

  FloorPhases& operator+=(const FloorPhases& other) {
    keyMs += other.keyMs;
    cryptoMs += other.cryptoMs;
    replyMs += other.replyMs;
    return *this;
  }
};

// How a floor acquires its provider context: as the description reads
// (the default key container, created first: two CryptAcquireContext
// calls), or verify-only (CRYPT_VERIFYCONTEXT), as the library does.
enum class FloorContext { kLiteral, kVerifyOnly };

// One floor transaction against 127.0.0.1:port; false when a platform call
// failed or no reply came. phases gets its times.
bool FloorTransaction(uint16_t port, const FloorMaterial& material, FloorContext context,
                      FloorPhases& phases);

// One reference to the provider's module, by its full path in the system
// folder, kept by the owner: while it lives, releasing a context does not
// unload the provider, as in a process where ktnlink.dll has kept it.
// Empty when the module is not there.
platform::UniqueModule KeepProviderLoaded();

}  // namespace ktn::bench
