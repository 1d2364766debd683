/*
 * ktnlink.h: the interface of ktnlink.dll, the transaction client, for
 * station programs and tools that call it directly. C99 and C++.
 *
 * 32-bit Windows only (x86; on 64-bit Windows through WOW64): the records
 * hold 32-bit pointers. Little-endian, natural alignment; texts are
 * NUL-terminated in the ANSI code page. The layouts below are fixed, and
 * checked when this header is compiled.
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
 *   ... the same for KTNTranInit, KTNTranClose, ktn_rnd (KTNRndFn),
 *   RSADecrypt, RSAEncryptUsingKey and RSAKeyGen.
 *
 * Calls must not overlap: the library keeps its options and the block
 * cipher's tables process-wide, unlocked. KTNTranInit before the first
 * transaction, KTNTranClose after the last.
 */
#ifndef KTNLINK_H
#define KTNLINK_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ---------------------------------------------------------- */

/* A transaction request: read only by the library. Which fields count
 * depends on requestType; pointers that the type does not use are never
 * read. A request whose message would not fit 254 bytes, or whose texts
 * hold STX (0x02), ETX (0x03) or FS (0x1C), is refused before any
 * connection (KTN_INVALID_REQUEST_FORMAT). */
typedef struct TransactionRequest {
  uint16_t requestType;    /*  0: 1 to 4 */
  const char* cardID;      /*  4: types 1 and 2 */
  uint16_t accountType;    /*  8: type 1: 0 to 3 */
  const char* auxText1;    /* 12: type 1 */
  uint16_t customerNumber; /* 16: type 1 */
  int32_t transactionCode; /* 20: 12 balance, 13 credit, 4 debit */
  const char* auxText2;    /* 24 */
  const char* date;        /* 28: "YYYYMMDD" */
  const char* time;        /* 32: "HH:MM:SS" */
  uint8_t auxFlag;         /* 36 */
  int32_t amount;          /* 40: cents */
  int32_t auxValue;        /* 44 */
  int32_t terminalID;      /* 48: sent padded to five digits */
  uint16_t billType;       /* 52 */
  uint16_t auxNumber;      /* 54 */
  uint16_t sequenceNumber; /* 56 */
} TransactionRequest;      /* 60 bytes */

/* The outcome: written by the library, all 400 bytes cleared first. Every
 * text field stays NUL-terminated. */
typedef struct TransactionResponse {
  int32_t resultCode;   /*   0: the server's status, or a KTN_ code below */
  int32_t balance;      /*   4: cents */
  int32_t replyNumber;  /*   8 */
  uint8_t replyFlag;    /*  12 */
  char message[128];    /*  13 */
  char replyText1[128]; /* 141 */
  char replyText2[128]; /* 269 */
} TransactionResponse;  /* 400 bytes */

/* The options of KTNSetOptions. Set size to sizeof(KTNOptions); a later,
 * larger layout keeps these fields where they are. Every field at zero is
 * the library's default behaviour. */
typedef struct KTNOptions {
  uint32_t size;                   /*  0: 80; 48 (one pin) and larger accepted */
  uint32_t connectTimeoutMs;       /*  4: 0: as the platform gives it */
  uint32_t answerTimeoutMs;        /*  8: 0: none; the wait for an answer's first byte */
  uint8_t serverKeySha256[32];     /* 12: SHA-256 of the server's PUBLICKEYBLOB; all zero: no pin */
  uint32_t reserved;               /* 44: must be 0 */
  uint8_t nextServerKeySha256[32]; /* 48: a second accepted key's SHA-256; all zero: none */
} KTNOptions;                      /* 80 bytes */

/* ---- Result codes ------------------------------------------------------ */

/* TransactionResponse.resultCode: the library's own codes, each with its
 * message text. Every other code is the server's (0 and an approval go
 * together). Texts marked "+ n" end with the failing socket call's error
 * number ("TCP/IP Socket Connection Error. 10061"; 10060 when a time limit
 * of KTNSetOptions ran out).
 *   -10000 "Invalid Request Format."
 *   -10001 "Invalid Account Format."
 *   -11000 "TCP/IP Socket Connection Error. " + n
 *   -11001 "TCP/IP Socket Error - Sending TO Clearing Terminal." + n
 *   -11002 "TCP/IP Socket Error - Receiving from Clearing Terminal." + n
 *   -11003 "Received response - LRC Check failed."
 *   -11011 "RSA Key receiving failed."
 *   -11012 "RSA Key Encrypting failed." (also: the server's key refused, or
 *          its SHA-256 differs from the pin) */
#define KTN_INVALID_REQUEST_FORMAT (-10000)
#define KTN_INVALID_ACCOUNT_FORMAT (-10001)
#define KTN_CONNECTION_ERROR (-11000)
#define KTN_SENDING_FAILED (-11001)
#define KTN_RECEIVING_FAILED (-11002)
#define KTN_LRC_CHECK_FAILED (-11003)
#define KTN_KEY_RECEIVING_FAILED (-11011)
#define KTN_KEY_ENCRYPTING_FAILED (-11012)

/* For a posting, -11001, -11002 and -11003 mean that the request may have
 * reached the server: the money may have moved. The others mean it did
 * not. */

/* ---- Exports ----------------------------------------------------------- */

#define KTN_ORDINAL_ktn_rnd 1
#define KTN_ORDINAL_RSADecrypt 2
#define KTN_ORDINAL_RSAEncryptUsingKey 3
#define KTN_ORDINAL_RSAKeyGen 4
#define KTN_ORDINAL_KTNMakeTransaction 5
#define KTN_ORDINAL_KTNTranInit 6
#define KTN_ORDINAL_KTNTranClose 7
#define KTN_ORDINAL_KTNSetOptions 8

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
#endif

/* ---- Layout checks (compile time, C99 and C++) ------------------------- */

#define KTN_LAYOUT_CHECK_(name, condition) typedef char ktn_layout_##name[(condition) ? 1 : -1]
KTN_LAYOUT_CHECK_(pointers_are_32_bits, sizeof(void*) == 4);
KTN_LAYOUT_CHECK_(request_size, sizeof(TransactionRequest) == 60);
KTN_LAYOUT_CHECK_(response_size, sizeof(TransactionResponse) == 400);
KTN_LAYOUT_CHECK_(options_size, sizeof(KTNOptions) == 48);
#undef KTN_LAYOUT_CHECK_

#ifdef __cplusplus
}
#endif

#endif /* KTNLINK_H */
