// The transaction client's exports as the library defines them, and its
// default port. The records (TransactionRequest, TransactionResponse,
// KTNOptions) and the request and transaction codes are the shipped
// ktn_records.h; the library's own result codes and texts are failure.h.
// This header builds on every host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/ktn_records.h"

namespace ktn {
// The default port of the transaction server.
inline constexpr int32_t kDefaultServerPort = 21793;
}  // namespace ktn

// The exports: C linkage, the C calling convention (caller cleans the stack).
// The handle arguments of the RSA utilities are CryptoAPI's HCRYPTPROV and
// HCRYPTKEY, which are pointer-sized integers.
extern "C" {
// Encrypts (direction's low byte nonzero) or decrypts one 32-byte block in
// place under a 32-byte key: Rijndael with 256-bit block and key.
void ktn_rnd(uint8_t* block, const uint8_t* key, int32_t direction);

// Makes a 2048-bit exchange key pair. blob must hold the whole public-key
// blob (276 bytes). The outs are written on success only; the caller then
// owns both handles (CryptDestroyKey, then CryptReleaseContext).
uint8_t RSAKeyGen(uint8_t* blob, uint32_t* blobLength, uintptr_t* provider, uintptr_t* key);

// Encrypts *dataLength bytes of data in place with a PUBLICKEYBLOB key
// (PKCS #1 v1.5). On success *dataLength becomes the modulus length; data
// must have room for that many bytes. On failure nothing is written. A key
// that cannot hide the data (a modulus under 1,024 or over 4,096 bits, not
// a whole number of bytes, even, or shorter than its bit length says; an
// even public exponent or one below 3) is refused.
uint8_t RSAEncryptUsingKey(uint8_t* data, const uint8_t* keyBlob, uint32_t keyBlobLength,
                           uint32_t* dataLength);

// Decrypts *dataLength cipher bytes of data in place with the private key;
// on success *dataLength becomes the plain length. second is not used.
uint8_t RSADecrypt(uint8_t* data, uint32_t second, uintptr_t key, uint32_t* dataLength);

// One whole transaction with the server at serverAddress (dotted IPv4) and
// the low 16 bits of port. 1 when the server approved, else 0; the outcome
// is in *response either way.
uint8_t KTNMakeTransaction(const char* serverAddress, int32_t port,
                           const TransactionRequest* request, TransactionResponse* response);

// Starts the socket layer (WSAStartup 2.0): 1 on success.
uint8_t KTNTranInit(void);

// Ends the socket layer: WSACleanup's result.
int32_t KTNTranClose(void);

// Sets the options of every later transaction in the process, until the
// next call; null restores the defaults. 1 when taken; 0, with the options
// unchanged, when size is below 48 or reserved is not 0.
uint8_t KTNSetOptions(const KTNOptions* options);

// 1, with the SHA-256 of its PUBLICKEYBLOB (the 20 + bitlen/8 bytes) and its
// bit length, for the last whole server key that any transaction of this
// process received; 0, with nothing written, when none has come yet.
uint8_t KTNLastServerKey(uint8_t sha256[32], uint32_t* bits);
}

// The types a caller binds by name.
using KTNMakeTransactionFn = uint8_t (*)(const char*, int32_t, const TransactionRequest*,
                                         TransactionResponse*);
using KTNTranInitFn = uint8_t (*)(void);
using KTNTranCloseFn = int32_t (*)(void);
using KTNSetOptionsFn = uint8_t (*)(const KTNOptions*);
using KTNLastServerKeyFn = uint8_t (*)(uint8_t*, uint32_t*);
using KtnRndFn = void (*)(uint8_t*, const uint8_t*, int32_t);
using RSAKeyGenFn = uint8_t (*)(uint8_t*, uint32_t*, uintptr_t*, uintptr_t*);
using RSAEncryptUsingKeyFn = uint8_t (*)(uint8_t*, const uint8_t*, uint32_t, uint32_t*);
using RSADecryptFn = uint8_t (*)(uint8_t*, uint32_t, uintptr_t, uint32_t*);
