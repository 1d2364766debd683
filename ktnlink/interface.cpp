// The exports of ktnlink.dll: thin shims over the library's parts.
#include "ktnlink/interface.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "ktnlink/exchange.h"
#include "ktnlink/last_server_key.h"
#include "ktnlink/options.h"
#include "ktnlink/request_message.h"
#include "ktnlink/rijndael.h"
#include "ktnlink/rsa_keys.h"
#include "ktnlink/wipe.h"

// Each export hands its C arguments to one function in namespace ktn or to Winsock and narrows a
// bool to 1 or 0, so callers need no C++ types. KTNTranInit must succeed before KTNMakeTransaction
// can open a socket. Options and the last server key are unlocked process-wide state, so calls
// must not overlap.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

extern "C" uint8_t KTNTranInit(void) {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data) == 0 ? 1 : 0;
}

// Zero means success here, unlike the 1 of the other exports. Winsock counts startups, so each
// successful KTNTranInit needs its own call.
extern "C" int32_t KTNTranClose(void) { return WSACleanup(); }

extern "C" uint8_t KTNSetOptions(const KTNOptions* options) {
  return ktn::SetOptions(options) ? 1 : 0;
}

extern "C" uint8_t KTNLastServerKey(uint8_t sha256[32], uint32_t* bits) {
  return ktn::LastServerKey(sha256, bits) ? 1 : 0;
}

extern "C" uint8_t KTNMakeTransaction(const char* serverAddress, int32_t port,
                                      const TransactionRequest* request,
                                      TransactionResponse* response) {
  // Cleared first because the reply parser writes only the fields a reply carries; anything
  // missing would otherwise show the caller's old bytes.
  std::memset(response, 0, sizeof *response);
  std::array<char, ktn::kMessageBufferSize> message{};
  // A non-null result is a failure: it goes into the response and no exchange is run.
  if (const ktn::Failure* failure = ktn::EncodeRequest(*request, message)) {
    ktn::SetFailure(*response, *failure);
    return 0;
  }
  const bool approved =
      ktn::RunExchange(serverAddress, port, request->requestType, message.data(), *response);
  // The message holds the card ID: nothing of it stays behind on the stack.
  // It is written up to its NUL and no further.
  const auto used = std::find(message.begin(), message.end(), '\0') - message.begin();
  ktn::Wipe(message.data(), static_cast<std::size_t>(used));
  return approved ? 1 : 0;
}

// Shares the cipher's tables and key schedule with the reply reader, so it must not run during a
// transaction.
extern "C" void ktn_rnd(uint8_t* block, const uint8_t* key, int32_t direction) {
  ktn::rijndael::Block256(block, key, direction);
}

// The 276-byte blob is 20 header bytes plus 2048 / 8 = 256 of modulus.
extern "C" uint8_t RSAKeyGen(uint8_t* blob, uint32_t* blobLength, uintptr_t* provider,
                             uintptr_t* key) {
  return ktn::RsaKeyGen(blob, blobLength, provider, key) ? 1 : 0;
}

// With a 2048-bit key, 32 bytes in become 256 out, so data needs the larger size.
extern "C" uint8_t RSAEncryptUsingKey(uint8_t* data, const uint8_t* keyBlob, uint32_t keyBlobLength,
                                      uint32_t* dataLength) {
  return ktn::RsaEncryptUsingKey(data, keyBlob, keyBlobLength, dataLength) ? 1 : 0;
}

extern "C" uint8_t RSADecrypt(uint8_t* data, uint32_t second, uintptr_t key, uint32_t* dataLength) {
  return ktn::RsaDecrypt(data, second, key, dataLength) ? 1 : 0;
}
