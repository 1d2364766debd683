// The record behind KTNLastServerKey: one digest and bit length, replaced
// by every whole key that arrives.
#include "ktnlink/last_server_key.h"

#include <algorithm>

namespace ktn {
namespace {

struct ServerKeySeen {
  bool recorded = false;
  Sha256Digest sha256{};
  uint32_t bits = 0;
};

ServerKeySeen g_lastServerKey{};

}  // namespace

void RecordServerKey(const Sha256Digest& sha256, uint32_t bits) {
  g_lastServerKey = {true, sha256, bits};
}

bool LastServerKey(uint8_t* sha256, uint32_t* bits) {
  if (!g_lastServerKey.recorded) return false;
  if (sha256 != nullptr)
    std::copy(g_lastServerKey.sha256.begin(), g_lastServerKey.sha256.end(), sha256);
  if (bits != nullptr) *bits = g_lastServerKey.bits;
  return true;
}

}  // namespace ktn
