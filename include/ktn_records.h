/*
 * ktn_records.h: the records, codes and layout facts shared by ktnlink.dll,
 * Velmora.dll and the station program. ktnlink.h and velmora.h include it;
 * it needs no other header than the C library's. C99 and C++.
 *
 * The records are an interface format between separately built modules:
 * 32-bit Windows (x86), little-endian, natural alignment, 32-bit pointers,
 * texts NUL-terminated in the ANSI code page. Every size and offset is
 * checked below when this header is compiled; the records that hold
 * pointers are checked where pointers are 32 bits wide (a 64-bit host
 * build of the codecs uses them as they are).
 */
#ifndef KTN_RECORDS_H
#define KTN_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Transaction request --------------------------------------------- */

/* TransactionRequest.requestType: which card data the request carries. */
#define KTN_REQUEST_CARD_NUMBER 1 /* a card number, with account and customer */
#define KTN_REQUEST_CARD_TEXT 2   /* the text read from a card (it holds "=") */
#define KTN_REQUEST_NO_CARD_3 3   /* no card data; three texts in the reply */
#define KTN_REQUEST_NO_CARD_4 4   /* no card data; two texts in the reply */

/* TransactionRequest.transactionCode: the kinds the plug-in sends. */
#define KTN_TRANSACTION_BALANCE 12
#define KTN_TRANSACTION_CREDIT 13
#define KTN_TRANSACTION_DEBIT 4

/* A transaction request: read only by the library. Which fields count
 * depends on requestType; pointers that the type does not use are never
 * read. A request whose message would not fit 254 bytes, or whose texts
 * hold STX (0x02), ETX (0x03) or FS (0x1C), is refused before any
 * connection (KTN_INVALID_REQUEST_FORMAT). */
typedef struct TransactionRequest {
  uint16_t requestType;    /*  0: KTN_REQUEST_ */
  const char* cardID;      /*  4: types 1 and 2 */
  uint16_t accountType;    /*  8: type 1: 0 to 3 */
  const char* auxText1;    /* 12: type 1 */
  uint16_t customerNumber; /* 16: type 1 */
  int32_t transactionCode; /* 20: KTN_TRANSACTION_ */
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

/* ---- Transaction response and the library's result codes ------------- */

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

/* TransactionResponse.resultCode: the library's own codes, each with its
 * message text. Every other code is the server's (0 and an approval go
 * together). Texts marked "+ n" end with the failing socket call's error
 * number ("TCP/IP Socket Connection Error. 10061"; 10060 when a time limit
 * of KTNSetOptions ran out). */
#define KTN_INVALID_REQUEST_FORMAT (-10000) /* "Invalid Request Format." */
#define KTN_INVALID_ACCOUNT_FORMAT (-10001) /* "Invalid Account Format." */
/* "TCP/IP Socket Connection Error. " + n */
#define KTN_CONNECTION_ERROR (-11000)
/* "TCP/IP Socket Error - Sending TO Clearing Terminal." + n */
#define KTN_SENDING_FAILED (-11001)
/* "TCP/IP Socket Error - Receiving from Clearing Terminal." + n */
#define KTN_RECEIVING_FAILED (-11002)
/* "Received response - LRC Check failed." */
#define KTN_LRC_CHECK_FAILED (-11003)
/* "RSA Key receiving failed." */
#define KTN_KEY_RECEIVING_FAILED (-11011)
/* "RSA Key Encrypting failed." (also: the server's key refused, or its
 * SHA-256 differs from the pin) */
#define KTN_KEY_ENCRYPTING_FAILED (-11012)

/* For a posting, KTN_SENDING_FAILED, KTN_RECEIVING_FAILED and
 * KTN_LRC_CHECK_FAILED mean that the request may have reached the server:
 * the money may have moved. The others mean it did not. */

/* ---- Library options --------------------------------------------------- */

/* The options of KTNSetOptions. Set size to sizeof(KTNOptions); a later,
 * larger layout keeps these fields where they are. Every field at zero is
 * the library's default behaviour. */
typedef struct KTNOptions {
  uint32_t size;                   /*  0: 80; 48 (one pin) and larger accepted */
  uint32_t connectTimeoutMs;       /*  4: 0: as the platform gives it */
  uint32_t answerTimeoutMs;        /*  8: 0: none; the most each whole answer may take */
  uint8_t serverKeySha256[32];     /* 12: SHA-256 of the server's PUBLICKEYBLOB; all zero: no pin */
  uint32_t reserved;               /* 44: must be 0 */
  uint8_t nextServerKeySha256[32]; /* 48: a second accepted key's SHA-256; all zero: none */
} KTNOptions;                      /* 80 bytes */

/* ---- The plug-in's card record and result codes ------------------------ */

/* The station program's card record, passed by address. The plug-in reads
 * and writes balance, cardID and message only; the station's 64 bytes are
 * never touched. */
typedef struct CardInfo {
  int32_t balance;         /*   0: cents */
  uint8_t stationData[64]; /*   4: the station program's */
  char cardID[128];        /*  68: at most 127 characters are read */
  char message[2048];      /* 196: the plug-in writes at most 255 bytes, NUL included */
} CardInfo;                /* 2244 bytes */

/* What ReadCardInfo and DoCardTransaction return; the explanation is in
 * CardInfo.message, or for an approved posting "TSN: TransID=n", n the
 * request's sequence number (1 to 99, then 1 again), by which the card
 * system keeps its records. */
#define VELMORA_APPROVED 0
#define VELMORA_NOT_APPROVED 99

/* ---- The station program's function table ------------------------------ */

/* A slot of the table: a function of the platform's calling convention
 * (WINAPI, __stdcall), held as this generic function pointer type so that
 * the table needs no platform header. A slot is filled and called through
 * its own type (velmora.h: StationMessageBoxFn, StationDialogBoxFn), cast
 * from and to this one; casts between function pointer types keep the
 * address intact in C and C++. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
typedef void(__stdcall* StationFunction)(void);
#else
typedef void (*StationFunction)(void);
#endif

/* Five function slots that the station program fills through
 * GetStationFunctions. Slots 0 to 2 are not used; slot 3 is never called;
 * slot 4 shows the plug-in's dialogs (when empty: DialogBoxParamA). */
typedef struct StationFunctionTable {
  void* reserved0;            /*  0 */
  void* reserved1;            /*  4 */
  void* reserved2;            /*  8 */
  StationFunction messageBox; /* 12: MessageBoxA's arguments and result */
  StationFunction dialogBox;  /* 16: DialogBoxParamA's arguments and result */
} StationFunctionTable;       /* 20 bytes */

/* ---- Layout checks (compile time: C99, C11, C++98 and later) ----------- */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define KTN_CHECK_(name, condition) static_assert(condition, #name)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KTN_CHECK_(name, condition) _Static_assert(condition, #name)
#else
#define KTN_CHECK_(name, condition) typedef char ktn_check_##name[(condition) ? 1 : -1]
#endif
/* The records that hold pointers have their layout where pointers are 32
 * bits wide; on Windows that is the only build there is. */
#define KTN_SIZE_(record, bytes) KTN_CHECK_(record##_bytes, sizeof(record) == (bytes))
#define KTN_AT_(record, field, offset) \
  KTN_CHECK_(record##_##field, offsetof(record, field) == (offset))
#define KTN_SIZE32_(record, bytes) \
  KTN_CHECK_(record##_bytes, sizeof(void*) != 4 || sizeof(record) == (bytes))
#define KTN_AT32_(record, field, offset) \
  KTN_CHECK_(record##_##field, sizeof(void*) != 4 || offsetof(record, field) == (offset))

#ifdef _WIN32
KTN_CHECK_(pointers_are_32_bits, sizeof(void*) == 4);
#endif

KTN_SIZE32_(TransactionRequest, 60);
KTN_AT32_(TransactionRequest, requestType, 0);
KTN_AT32_(TransactionRequest, cardID, 4);
KTN_AT32_(TransactionRequest, accountType, 8);
KTN_AT32_(TransactionRequest, auxText1, 12);
KTN_AT32_(TransactionRequest, customerNumber, 16);
KTN_AT32_(TransactionRequest, transactionCode, 20);
KTN_AT32_(TransactionRequest, auxText2, 24);
KTN_AT32_(TransactionRequest, date, 28);
KTN_AT32_(TransactionRequest, time, 32);
KTN_AT32_(TransactionRequest, auxFlag, 36);
KTN_AT32_(TransactionRequest, amount, 40);
KTN_AT32_(TransactionRequest, auxValue, 44);
KTN_AT32_(TransactionRequest, terminalID, 48);
KTN_AT32_(TransactionRequest, billType, 52);
KTN_AT32_(TransactionRequest, auxNumber, 54);
KTN_AT32_(TransactionRequest, sequenceNumber, 56);

KTN_SIZE_(TransactionResponse, 400);
KTN_AT_(TransactionResponse, resultCode, 0);
KTN_AT_(TransactionResponse, balance, 4);
KTN_AT_(TransactionResponse, replyNumber, 8);
KTN_AT_(TransactionResponse, replyFlag, 12);
KTN_AT_(TransactionResponse, message, 13);
KTN_AT_(TransactionResponse, replyText1, 141);
KTN_AT_(TransactionResponse, replyText2, 269);

KTN_SIZE_(KTNOptions, 80);
KTN_AT_(KTNOptions, size, 0);
KTN_AT_(KTNOptions, connectTimeoutMs, 4);
KTN_AT_(KTNOptions, answerTimeoutMs, 8);
KTN_AT_(KTNOptions, serverKeySha256, 12);
KTN_AT_(KTNOptions, reserved, 44);
KTN_AT_(KTNOptions, nextServerKeySha256, 48);

KTN_SIZE_(CardInfo, 2244);
KTN_AT_(CardInfo, balance, 0);
KTN_AT_(CardInfo, stationData, 4);
KTN_AT_(CardInfo, cardID, 68);
KTN_AT_(CardInfo, message, 196);

KTN_SIZE32_(StationFunctionTable, 20);
KTN_AT32_(StationFunctionTable, reserved0, 0);
KTN_AT32_(StationFunctionTable, reserved1, 4);
KTN_AT32_(StationFunctionTable, reserved2, 8);
KTN_AT32_(StationFunctionTable, messageBox, 12);
KTN_AT32_(StationFunctionTable, dialogBox, 16);

#undef KTN_AT32_
#undef KTN_SIZE32_
#undef KTN_AT_
#undef KTN_SIZE_
#undef KTN_CHECK_

#ifdef __cplusplus
}
#endif

#endif /* KTN_RECORDS_H */
