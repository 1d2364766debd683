/* The public headers compiled as C99 with warnings as errors: every size
 * and offset that a station vendor's code relies on. */
#include <stddef.h>

#include "ktnlink.h"
#include "velmora.h"

#define CHECK(name, condition) typedef char check_##name[(condition) ? 1 : -1]
#define AT(record, field, offset) CHECK(record##_##field, offsetof(record, field) == (offset))

CHECK(request_size, sizeof(TransactionRequest) == 60);
AT(TransactionRequest, requestType, 0);
AT(TransactionRequest, cardID, 4);
AT(TransactionRequest, accountType, 8);
AT(TransactionRequest, auxText1, 12);
AT(TransactionRequest, customerNumber, 16);
AT(TransactionRequest, transactionCode, 20);
AT(TransactionRequest, auxText2, 24);
AT(TransactionRequest, date, 28);
AT(TransactionRequest, time, 32);
AT(TransactionRequest, auxFlag, 36);
AT(TransactionRequest, amount, 40);
AT(TransactionRequest, auxValue, 44);
AT(TransactionRequest, terminalID, 48);
AT(TransactionRequest, billType, 52);
AT(TransactionRequest, auxNumber, 54);
AT(TransactionRequest, sequenceNumber, 56);

CHECK(response_size, sizeof(TransactionResponse) == 400);
AT(TransactionResponse, resultCode, 0);
AT(TransactionResponse, balance, 4);
AT(TransactionResponse, replyNumber, 8);
AT(TransactionResponse, replyFlag, 12);
AT(TransactionResponse, message, 13);
AT(TransactionResponse, replyText1, 141);
AT(TransactionResponse, replyText2, 269);

CHECK(options_size, sizeof(KTNOptions) == 80);
AT(KTNOptions, size, 0);
AT(KTNOptions, connectTimeoutMs, 4);
AT(KTNOptions, answerTimeoutMs, 8);
AT(KTNOptions, serverKeySha256, 12);
AT(KTNOptions, reserved, 44);
AT(KTNOptions, nextServerKeySha256, 48);

CHECK(card_info_size, sizeof(CardInfo) == 2244);
AT(CardInfo, balance, 0);
AT(CardInfo, stationData, 4);
AT(CardInfo, cardID, 68);
AT(CardInfo, message, 196);

CHECK(station_function_table_size, sizeof(StationFunctionTable) == 20);
AT(StationFunctionTable, reserved0, 0);
AT(StationFunctionTable, reserved1, 4);
AT(StationFunctionTable, reserved2, 8);
AT(StationFunctionTable, messageBox, 12);
AT(StationFunctionTable, dialogBox, 16);

/* The prototypes and the pointer types agree: each export assigns to its
 * pointer type without a cast (a mismatch is an error under -Werror). */
static KTNRndFn const rnd = ktn_rnd;
static RSADecryptFn const decrypt = RSADecrypt;
static RSAEncryptUsingKeyFn const encrypt = RSAEncryptUsingKey;
static RSAKeyGenFn const keyGen = RSAKeyGen;
static KTNMakeTransactionFn const makeTransaction = KTNMakeTransaction;
static KTNTranInitFn const tranInit = KTNTranInit;
static KTNTranCloseFn const tranClose = KTNTranClose;
static KTNSetOptionsFn const setOptions = KTNSetOptions;
static ReadCardInfoFn const readCardInfo = ReadCardInfo;
static DoCardTransactionFn const doCardTransaction = DoCardTransaction;
static ReaderConfigurationFn const readerConfiguration = ReaderConfiguration;

/* Referenced, so that -Wunused does not complain; never called. */
void* public_header_c_exports[] = {
    (void*)&rnd,
    (void*)&decrypt,
    (void*)&encrypt,
    (void*)&keyGen,
    (void*)&makeTransaction,
    (void*)&tranInit,
    (void*)&tranClose,
    (void*)&setOptions,
    (void*)&readCardInfo,
    (void*)&doCardTransaction,
    (void*)&readerConfiguration,
};

CHECK(result_codes, KTN_INVALID_REQUEST_FORMAT == -10000 && KTN_INVALID_ACCOUNT_FORMAT == -10001 &&
                        KTN_CONNECTION_ERROR == -11000 && KTN_SENDING_FAILED == -11001 &&
                        KTN_RECEIVING_FAILED == -11002 && KTN_LRC_CHECK_FAILED == -11003 &&
                        KTN_KEY_RECEIVING_FAILED == -11011 && KTN_KEY_ENCRYPTING_FAILED == -11012 &&
                        VELMORA_APPROVED == 0 && VELMORA_NOT_APPROVED == 99);

/* Every export bound from GetProcAddress as the headers show it: no
 * warning under -Wall -Wextra -pedantic. */
#define BOUND(module, type, name) ((type)(void (*)(void))GetProcAddress(module, name) != NULL)
int bind_every_export(HMODULE library, HMODULE plugin);
int bind_every_export(HMODULE library, HMODULE plugin) {
  return BOUND(library, KTNRndFn, "ktn_rnd") && BOUND(library, RSADecryptFn, "RSADecrypt") &&
         BOUND(library, RSAEncryptUsingKeyFn, "RSAEncryptUsingKey") &&
         BOUND(library, RSAKeyGenFn, "RSAKeyGen") &&
         BOUND(library, KTNMakeTransactionFn, "KTNMakeTransaction") &&
         BOUND(library, KTNTranInitFn, "KTNTranInit") &&
         BOUND(library, KTNTranCloseFn, "KTNTranClose") &&
         BOUND(library, KTNSetOptionsFn, "KTNSetOptions") &&
         BOUND(plugin, ReadCardInfoFn, "ReadCardInfo") &&
         BOUND(plugin, DoCardTransactionFn, "DoCardTransaction") &&
         BOUND(plugin, SetReaderDisplayTextFn, "SetReaderDisplayText") &&
         BOUND(plugin, EjectCardFn, "EjectCard") &&
         BOUND(plugin, ReaderConfigurationFn, "ReaderConfiguration");
}
