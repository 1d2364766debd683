// The block function in its plainest form, for comparison in the
// benchmarks: every call rebuilds the tables and both key schedules.
#pragma once

#include <cstdint>

namespace ktn::bench {

// ktn_rnd's contract: 32-byte block in place under a 32-byte key, encrypt
// when direction's low byte is nonzero.
void LiteralBlock256(uint8_t* block, const uint8_t* key, int32_t direction);

}  // namespace ktn::bench
