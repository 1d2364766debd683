// The last whole server key that any transaction of the process received,
// as KTNLastServerKey reports it: its SHA-256 and bit length. Recorded
// before the key is checked, so that a station can tell which key a server
// sent when the pin or the check refused it. Like the options, process-wide
// and not locked: calls must not overlap.
#pragma once

#include <cstdint>

#include "ktnlink/sha256.h"

namespace ktn {

// Records the SHA-256 and bit length of a whole PUBLICKEYBLOB (the bytes
// of WholeKeyBlob in server_key.h).
void RecordServerKey(const Sha256Digest& sha256, uint32_t bits);

// True, with the digest into sha256's 32 bytes and the bit length into
// *bits, once a key was recorded; false, nothing written, before. A null
// sha256 or bits is skipped: that output is not written.
bool LastServerKey(uint8_t* sha256, uint32_t* bits);

}  // namespace ktn
