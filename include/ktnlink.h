/*
 * ktnlink.h: the interface of ktnlink.dll, the transaction client, for
 * station programs and tools that call it directly. C99 and C++.
 *
 * 32-bit Windows only (x86; on 64-bit Windows through WOW64): the records
 * hold 32-bit pointers. The records (TransactionRequest, TransactionResponse,
 * KTNOptions), the result codes (KTN_...) and the request and transaction
 * codes are in ktn_records.h, which this header includes.
 *
 * Every export has C linkage and the C calling convention (__cdecl: the
 * caller cleans the stack), by name and by the ordinal given with it. A
 * program that loads the DLL at run time defines KTNLINK_NO_PROTOTYPES
 * before including this header and binds each export to its pointer type
 * (the export's name followed by Fn, ktn_rnd's KTNRndFn) with GetProcAddress.
 * Cast through void (*)(void), which GCC's -Wcast-function-type (in -Wextra)
 * and the compilers of Windows accept from FARPROC without a warning:
 *
 *   KTNMakeTransactionFn makeTransaction = (KTNMakeTransactionFn)(void (*)(void))
 *       GetProcAddress(library, "KTNMakeTransaction");
 *   KTNSetOptionsFn setOptions = (KTNSetOptionsFn)(void (*)(void))
 *       GetProcAddress(library, "KTNSetOptions");  (null before 1.1.0)
 *   KTNLastServerKeyFn lastServerKey = (KTNLastServerKeyFn)(void (*)(void))
 *       GetProcAddress(library, "KTNLastServerKey");  (null before 1.2.0)
 *   ... the same for KTNTranInit, KTNTranClose, ktn_rnd (KTNRndFn),
 *   RSADecrypt, RSAEncryptUsingKey and RSAKeyGen.
 *
 * Calls must not overlap: the library keeps its options and the block
 * cipher's tables process-wide, unlocked. KTNTranInit before the first
 * transaction, KTNTranClose after the last.
 */
#ifndef KTNLINK_H
#define KTNLINK_H

#include <stddef.h>
#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#include "ktn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Exports ----------------------------------------------------------- */

#define KTN_ORDINAL_ktn_rnd 1
#define KTN_ORDINAL_RSADecrypt 2
#define KTN_ORDINAL_RSAEncryptUsingKey 3
#define KTN_ORDINAL_RSAKeyGen 4
#define KTN_ORDINAL_KTNMakeTransaction 5
#define KTN_ORDINAL_KTNTranInit 6
#define KTN_ORDINAL_KTNTranClose 7
#define KTN_ORDINAL_KTNSetOptions 8
#define KTN_ORDINAL_KTNLastServerKey 9

/* One 32-byte block in place under a 32-byte key (Rijndael, 256-bit block
 * and key): direction's low byte nonzero encrypts, zero decrypts. */
typedef void(__cdecl* KTNRndFn)(uint8_t* block, const uint8_t* key, int32_t direction);

/* *dataLength cipher bytes of data decrypted in place with the private key;
 * *dataLength becomes the plain length. unused is not read. 1 on success. */
typedef uint8_t(__cdecl* RSADecryptFn)(uint8_t* data, uint32_t unused, HCRYPTKEY key,
                                       uint32_t* dataLength);

/* *dataLength bytes of data encrypted in place under a PUBLICKEYBLOB
 * (PKCS #1 v1.5); *dataLength becomes the modulus length, for which data
 * must have room. 0, nothing written, for a key that cannot hide the data
 * (modulus outside 1,024 to 4,096 bits or not whole bytes, even, shorter
 * than announced; public exponent even or below 3). */
typedef uint8_t(__cdecl* RSAEncryptUsingKeyFn)(uint8_t* data, const uint8_t* keyBlob,
                                               uint32_t keyBlobLength, uint32_t* dataLength);

/* A 2048-bit exchange key pair: blob gets the PUBLICKEYBLOB (276 bytes).
 * On success the caller owns both handles (CryptDestroyKey, then
 * CryptReleaseContext). 1 on success. */
typedef uint8_t(__cdecl* RSAKeyGenFn)(uint8_t* blob, uint32_t* blobLength, HCRYPTPROV* provider,
                                      HCRYPTKEY* key);

/* One whole transaction with the server at serverAddress (dotted IPv4) and
 * the low 16 bits of port (the default port is 21793). 1 when approved,
 * else 0; the outcome is in *response either way. */
typedef uint8_t(__cdecl* KTNMakeTransactionFn)(const char* serverAddress, int32_t port,
                                               const TransactionRequest* request,
                                               TransactionResponse* response);

/* WSAStartup 2.0: 1 on success. */
typedef uint8_t(__cdecl* KTNTranInitFn)(void);

/* WSACleanup's result. */
typedef int32_t(__cdecl* KTNTranCloseFn)(void);

/* The options of every later transaction in the process, until the next
 * call; null restores the defaults. 1 when taken; 0, nothing changed, when
 * size is below 48 or reserved is not 0. Not exported by releases before
 * 1.1.0: look it up with GetProcAddress and do without when it is
 * missing. */
typedef uint8_t(__cdecl* KTNSetOptionsFn)(const KTNOptions* options);

/* 1, with the SHA-256 of its PUBLICKEYBLOB (the 20 + bitlen/8 bytes) in
 * sha256 and its bit length in *bits, for the last whole server key that
 * any transaction of this process received, whether or not it was then
 * accepted; 0, nothing written, when none has come yet. A null sha256 or
 * bits skips that output (1.2.0 wrote through both once a key had come). Not
 * exported by releases before 1.2.0: look it up with GetProcAddress. */
typedef uint8_t(__cdecl* KTNLastServerKeyFn)(uint8_t sha256[32], uint32_t* bits);

#ifndef KTNLINK_NO_PROTOTYPES
void __cdecl ktn_rnd(uint8_t* block, const uint8_t* key, int32_t direction);
uint8_t __cdecl RSADecrypt(uint8_t* data, uint32_t unused, HCRYPTKEY key, uint32_t* dataLength);
uint8_t __cdecl RSAEncryptUsingKey(uint8_t* data, const uint8_t* keyBlob, uint32_t keyBlobLength,
                                   uint32_t* dataLength);
uint8_t __cdecl RSAKeyGen(uint8_t* blob, uint32_t* blobLength, HCRYPTPROV* provider,
                          HCRYPTKEY* key);
uint8_t __cdecl KTNMakeTransaction(const char* serverAddress, int32_t port,
                                   const TransactionRequest* request,
                                   TransactionResponse* response);
uint8_t __cdecl KTNTranInit(void);
int32_t __cdecl KTNTranClose(void);
uint8_t __cdecl KTNSetOptions(const KTNOptions* options);
uint8_t __cdecl KTNLastServerKey(uint8_t sha256[32], uint32_t* bits);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KTNLINK_H */
