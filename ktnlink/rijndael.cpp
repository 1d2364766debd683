// placeholder
#include "ktnlink/rijndael.h"

namespace ktn::rijndael {
void BuildTables() {}
void ExpandKey(int, int, const uint8_t*) {}
void EncryptBlock(uint8_t*) {}
void DecryptBlock(uint8_t*) {}
void Block256(uint8_t*, const uint8_t*, int32_t) {}
}  // namespace ktn::rijndael
