// The RSA key utilities over CryptoAPI (default PROV_RSA_FULL provider,
// default key container): 2048-bit exchange keys, PUBLICKEYBLOB public
// keys, PKCS #1 v1.5 encryption padding. Contracts as the exports in
// interface.h; outs are written on success only. Where neither way of
// opening the default container works (no user profile, a container that
// cannot be written), the exports make one last try in a verify-only
// context (CRYPT_VERIFYCONTEXT), which needs no container. When a platform call
// fails, the thread's last error is the one it left, whatever the release
// of the key and the context did afterwards.
#pragma once

#include <cstdint>

namespace ktn {

// Capacity given to the platform's encryption, in bytes.
inline constexpr uint32_t kRsaEncryptCapacity = 4096;

bool RsaKeyGen(uint8_t* blob, uint32_t* blobLength, uintptr_t* provider, uintptr_t* key);

// As the export, but the platform is never told of more room than
// capacity bytes; the export passes kRsaEncryptCapacity. A key that
// UsableServerKey (server_key.h) refuses is refused here too, and only its
// 20 + bitlen/8 bytes are imported.
bool RsaEncryptUsingKey(uint8_t* data, const uint8_t* keyBlob, uint32_t keyBlobLength,
                        uint32_t* dataLength, uint32_t capacity = kRsaEncryptCapacity);

// As RsaEncryptUsingKey, in a verify-only context from the start: what the
// exchange uses. The same bytes come out (PKCS #1 v1.5 under the same
// key); no key container is opened or written, and the platform keeps
// nothing behind for it.
bool RsaEncryptInVerifyContext(uint8_t* data, const uint8_t* keyBlob, uint32_t keyBlobLength,
                               uint32_t* dataLength, uint32_t capacity);

// The cipher length is taken from *dataLength on entry; second is unused.
bool RsaDecrypt(uint8_t* data, uint32_t second, uintptr_t key, uint32_t* dataLength);

}  // namespace ktn
