// The transaction client's interface: the two records of KTNMakeTransaction
// and the exports. The library's own result codes are in failure.h.
//
// The records are an interface format between separately built modules:
// 32-bit Windows, little-endian, natural alignment, 32-bit pointers, texts
// NUL-terminated in the ANSI code page. Sizes and offsets are fixed below.
#pragma once

#include <cstddef>
#include <cstdint>

// Read only by the library. Which fields a request carries depends on
// requestType; pointers the type does not use are never read.
struct TransactionRequest {
  uint16_t requestType;     // 1 to 4
  const char* cardID;       // types 1, 2
  uint16_t accountType;     // type 1: 0 to 3
  const char* auxText1;     // type 1
  uint16_t customerNumber;  // type 1
  int32_t transactionCode;  // 12 balance, 13 credit, 4 debit
  const char* auxText2;
  const char* date;  // "%04d%02d%02d"
  const char* time;  // "%02d:%02d:%02d"
  uint8_t auxFlag;
  int32_t amount;  // cents
  int32_t auxValue;
  int32_t terminalID;
  uint16_t billType;
  uint16_t auxNumber;
  uint16_t sequenceNumber;
};

// Written by the library; all 400 bytes are cleared at the start of a call.
struct TransactionResponse {
  int32_t resultCode;
  int32_t balance;  // cents
  int32_t replyNumber;
  uint8_t replyFlag;
  char message[128];
  char replyText1[128];
  char replyText2[128];
};

static_assert(sizeof(TransactionResponse) == 400);
static_assert(offsetof(TransactionResponse, resultCode) == 0);
static_assert(offsetof(TransactionResponse, balance) == 4);
static_assert(offsetof(TransactionResponse, replyNumber) == 8);
static_assert(offsetof(TransactionResponse, replyFlag) == 12);
static_assert(offsetof(TransactionResponse, message) == 13);
static_assert(offsetof(TransactionResponse, replyText1) == 141);
static_assert(offsetof(TransactionResponse, replyText2) == 269);

// The request holds pointers, so its layout is the Win32 one only where
// pointers are 32 bits wide; the host build of the codecs uses it as is.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TransactionRequest) == 60);
static_assert(offsetof(TransactionRequest, requestType) == 0);
static_assert(offsetof(TransactionRequest, cardID) == 4);
static_assert(offsetof(TransactionRequest, accountType) == 8);
static_assert(offsetof(TransactionRequest, auxText1) == 12);
static_assert(offsetof(TransactionRequest, customerNumber) == 16);
static_assert(offsetof(TransactionRequest, transactionCode) == 20);
static_assert(offsetof(TransactionRequest, auxText2) == 24);
static_assert(offsetof(TransactionRequest, date) == 28);
static_assert(offsetof(TransactionRequest, time) == 32);
static_assert(offsetof(TransactionRequest, auxFlag) == 36);
static_assert(offsetof(TransactionRequest, amount) == 40);
static_assert(offsetof(TransactionRequest, auxValue) == 44);
static_assert(offsetof(TransactionRequest, terminalID) == 48);
static_assert(offsetof(TransactionRequest, billType) == 52);
static_assert(offsetof(TransactionRequest, auxNumber) == 54);
static_assert(offsetof(TransactionRequest, sequenceNumber) == 56);
#endif

// The process-wide options of KTNSetOptions. A caller fills size with
// sizeof(KTNOptions); a later, larger layout keeps these fields where they
// are. Every field at zero is the library's default behaviour.
struct KTNOptions {
  uint32_t size;                    // 80 for this layout; 48 (one pin) and larger are accepted
  uint32_t connectTimeoutMs;        // 0: as the platform gives it
  uint32_t answerTimeoutMs;         // 0: none; the wait for each answer's first byte
  uint8_t serverKeySha256[32];      // SHA-256 of the server's PUBLICKEYBLOB; all zero: no pin
  uint32_t reserved;                // must be 0
  uint8_t nextServerKeySha256[32];  // a second accepted key's SHA-256; all zero: none
};
static_assert(sizeof(KTNOptions) == 80);
static_assert(offsetof(KTNOptions, size) == 0);
static_assert(offsetof(KTNOptions, connectTimeoutMs) == 4);
static_assert(offsetof(KTNOptions, answerTimeoutMs) == 8);
static_assert(offsetof(KTNOptions, serverKeySha256) == 12);
static_assert(offsetof(KTNOptions, reserved) == 44);
static_assert(offsetof(KTNOptions, nextServerKeySha256) == 48);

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
