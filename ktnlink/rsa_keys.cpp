// placeholder
#include "ktnlink/rsa_keys.h"

namespace ktn {
bool RsaKeyGen(uint8_t*, uint32_t*, uintptr_t*, uintptr_t*) { return false; }
bool RsaEncryptUsingKey(uint8_t*, const uint8_t*, uint32_t, uint32_t*, uint32_t) { return false; }
bool RsaDecrypt(uint8_t*, uint32_t, uintptr_t, uint32_t*) { return false; }
}  // namespace ktn
