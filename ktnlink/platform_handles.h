// Owners of the Winsock and CryptoAPI handles the library uses, one alias
// per handle kind. The caller includes <winsock2.h> before <windows.h>.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "common/unique_handle.h"

namespace ktn {

struct CloseSocket {
  void operator()(SOCKET s) const noexcept { closesocket(s); }
};
using UniqueSocket = UniqueHandle<SOCKET, CloseSocket, INVALID_SOCKET>;

struct ReleaseCryptContext {
  void operator()(HCRYPTPROV h) const noexcept { CryptReleaseContext(h, 0); }
};
using UniqueCryptProvider = UniqueHandle<HCRYPTPROV, ReleaseCryptContext>;

struct DestroyCryptKey {
  void operator()(HCRYPTKEY h) const noexcept { CryptDestroyKey(h); }
};
using UniqueCryptKey = UniqueHandle<HCRYPTKEY, DestroyCryptKey>;

struct FreeModule {
  void operator()(HMODULE h) const noexcept { FreeLibrary(h); }
};
using UniqueModule = UniqueHandle<HMODULE, FreeModule>;

}  // namespace ktn
