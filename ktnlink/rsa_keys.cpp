// The RSA key utilities: CryptoAPI calls in a fixed order, every handle in
// an owner, the outs written only once everything has succeeded.
#include "ktnlink/rsa_keys.h"

#include "common/win32_handles.h"

#include <span>

#include "ktnlink/provider_module.h"
#include "ktnlink/server_key.h"

namespace ktn {
namespace {

// Upper 16 bits: the key length in bits; lower bits: CRYPT_EXPORTABLE.
constexpr DWORD kExchangeKeyFlags = (2048u << 16) | CRYPT_EXPORTABLE;
static_assert(kExchangeKeyFlags == 0x08000001);

// Keeps the thread's last error as the failing platform call left it:
// releasing the key and the context on the way out would overwrite it.
// Declared before the owners, so that it is restored after they are gone.
class LastErrorKeeper {
 public:
  LastErrorKeeper() = default;
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
  ~LastErrorKeeper() {
    if (kept_) SetLastError(error_);
  }

  // Reads the last error now; returns false, for "return Fail(...)".
  bool Fail() {
    error_ = GetLastError();
    kept_ = true;
    return false;
  }

 private:
  DWORD error_ = 0;
  bool kept_ = false;
};

// The default provider of type PROV_RSA_FULL with flags: empty on failure.
// Its module stays loaded once a context has been open (provider_module.h).
platform::UniqueCryptProvider AcquireProvider(DWORD flags) {
  platform::UniqueCryptProvider provider;
  if (!CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_FULL, flags)) return {};
  KeepProviderModuleLoaded(provider.get());
  return provider;
}

// The default provider and the default container, trying firstFlags, then
// secondFlags; when both fail, a verify-only context. Empty when that
// fails too.
platform::UniqueCryptProvider AcquireDefaultProvider(DWORD firstFlags, DWORD secondFlags) {
  for (const DWORD flags : {firstFlags, secondFlags, DWORD{CRYPT_VERIFYCONTEXT}}) {
    if (platform::UniqueCryptProvider provider = AcquireProvider(flags)) return provider;
  }
  return {};
}

// Imports the usable key into provider and encrypts *dataLength bytes of
// data in place, telling the platform of capacity bytes of room.
bool EncryptUnderKey(HCRYPTPROV provider, std::span<const uint8_t> usable, uint8_t* data,
                     uint32_t* dataLength, uint32_t capacity, LastErrorKeeper& lastError) {
  platform::UniqueCryptKey key;
  if (!CryptImportKey(provider, usable.data(), static_cast<DWORD>(usable.size()), 0, 0,
                      key.put())) {
    return lastError.Fail();
  }
  DWORD count = *dataLength;
  if (!CryptEncrypt(key.get(), 0, TRUE, 0, data, &count, capacity)) return lastError.Fail();
  *dataLength = count;
  return true;
}

}  // namespace

bool RsaKeyGen(uint8_t* blob, uint32_t* blobLength, uintptr_t* provider, uintptr_t* key) {
  LastErrorKeeper lastError;
  platform::UniqueCryptProvider newProvider = AcquireDefaultProvider(0, CRYPT_NEWKEYSET);
  if (!newProvider) return lastError.Fail();

  platform::UniqueCryptKey newKey;
  if (!CryptGenKey(newProvider.get(), AT_KEYEXCHANGE, kExchangeKeyFlags, newKey.put())) {
    return lastError.Fail();
  }

  DWORD length = 0;
  if (!CryptExportKey(newKey.get(), 0, PUBLICKEYBLOB, 0, nullptr, &length)) {
    return lastError.Fail();
  }
  if (!CryptExportKey(newKey.get(), 0, PUBLICKEYBLOB, 0, blob, &length)) return lastError.Fail();

  *blobLength = length;
  *key = newKey.release();
  *provider = newProvider.release();
  return true;
}

bool RsaEncryptUsingKey(uint8_t* data, const uint8_t* keyBlob, uint32_t keyBlobLength,
                        uint32_t* dataLength, uint32_t capacity) {
  // A key that cannot hide the data is refused before the platform sees it:
  // its encryption would "succeed" and hand the data back in the clear.
  const std::span<const uint8_t> usable = UsableServerKey({keyBlob, keyBlobLength});
  if (usable.empty()) return false;

  // The reverse of RsaKeyGen's order: create the default container first.
  LastErrorKeeper lastError;
  const platform::UniqueCryptProvider provider = AcquireDefaultProvider(CRYPT_NEWKEYSET, 0);
  if (!provider) return lastError.Fail();
  return EncryptUnderKey(provider.get(), usable, data, dataLength, capacity, lastError);
}

bool RsaEncryptInVerifyContext(uint8_t* data, const uint8_t* keyBlob, uint32_t keyBlobLength,
                               uint32_t* dataLength, uint32_t capacity) {
  const std::span<const uint8_t> usable = UsableServerKey({keyBlob, keyBlobLength});
  if (usable.empty()) return false;
  LastErrorKeeper lastError;
  const platform::UniqueCryptProvider provider = AcquireProvider(CRYPT_VERIFYCONTEXT);
  if (!provider) return lastError.Fail();
  return EncryptUnderKey(provider.get(), usable, data, dataLength, capacity, lastError);
}

bool RsaDecrypt(uint8_t* data, uint32_t /*second*/, uintptr_t key, uint32_t* dataLength) {
  DWORD count = *dataLength;
  if (!CryptDecrypt(key, 0, TRUE, 0, data, &count)) return false;
  *dataLength = count;
  return true;
}

}  // namespace ktn
