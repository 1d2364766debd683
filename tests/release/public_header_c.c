/* The public headers as a station vendor's code uses them, compiled as C
 * and C++ with warnings as errors. The records' sizes and offsets are
 * checked by ktn_records.h itself; this adds what only a caller shows. */
#include "ktnlink.h"
#include "velmora.h"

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
static KTNLastServerKeyFn const lastServerKey = KTNLastServerKey;
static ReadCardInfoFn const readCardInfo = ReadCardInfo;
static DoCardTransactionFn const doCardTransaction = DoCardTransaction;
static ReaderConfigurationFn const readerConfiguration = ReaderConfiguration;

/* A station's GetStationFunctions: the two slots filled from functions of
 * the platform's types, with the casts that the header asks for and no
 * warning (a function pointer cast, not an object pointer one). */
static INT_PTR WINAPI StationDialogBox(HINSTANCE instance, LPCSTR templateName, HWND owner,
                                       DLGPROC procedure, LPARAM parameter) {
  return DialogBoxParamA(instance, templateName, owner, procedure, parameter);
}

int32_t __cdecl GetStationFunctions(StationFunctionTable* table, int32_t size);
int32_t __cdecl GetStationFunctions(StationFunctionTable* table, int32_t size) {
  StationDialogBoxFn dialogBox = StationDialogBox;
  if (table == NULL || size < (int32_t)sizeof *table) return 0;
  table->messageBox = (StationFunction)MessageBoxA;
  table->dialogBox = (StationFunction)dialogBox;
  /* The plug-in's side: the slot called through its own type. */
  return ((StationDialogBoxFn)table->dialogBox) == dialogBox;
}

/* The request and transaction codes as a caller fills a request. */
void FillBalanceQuery(TransactionRequest* request, const char* cardID);
void FillBalanceQuery(TransactionRequest* request, const char* cardID) {
  request->requestType = KTN_REQUEST_CARD_TEXT;
  request->cardID = cardID;
  request->transactionCode = KTN_TRANSACTION_BALANCE;
}

/* Referenced, so that -Wunused does not complain; never called. */
void* public_header_c_exports[] = {
    (void*)&rnd,          (void*)&decrypt,           (void*)&encrypt,
    (void*)&keyGen,       (void*)&makeTransaction,   (void*)&tranInit,
    (void*)&tranClose,    (void*)&setOptions,        (void*)&lastServerKey,
    (void*)&readCardInfo, (void*)&doCardTransaction, (void*)&readerConfiguration,
};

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
         BOUND(library, KTNLastServerKeyFn, "KTNLastServerKey") &&
         BOUND(plugin, ReadCardInfoFn, "ReadCardInfo") &&
         BOUND(plugin, DoCardTransactionFn, "DoCardTransaction") &&
         BOUND(plugin, SetReaderDisplayTextFn, "SetReaderDisplayText") &&
         BOUND(plugin, EjectCardFn, "EjectCard") &&
         BOUND(plugin, ReaderConfigurationFn, "ReaderConfiguration");
}
