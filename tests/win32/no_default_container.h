// A station where no key container can be opened (a service account with
// no user profile, a container the account may not use), made for one
// module: its calls of CryptAcquireContextA go to a fake that fails every
// request on a key container and hands verify-only requests to the
// platform (or, where asked, fails those too). Each call's flags are
// recorded. One fake at a time.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <mutex>
#include <utility>
#include <vector>

#include "import_patch.h"

namespace ktn::test {

class NoDefaultContainer {
 public:
  enum class VerifyOnly { kWorks, kFails };

  // The errors of the fake's refusals: opening the container, creating it,
  // and (with VerifyOnly::kFails) a verify-only context.
  static constexpr DWORD kOpenError = static_cast<DWORD>(NTE_BAD_KEYSET);
  static constexpr DWORD kCreateError = static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
  static constexpr DWORD kVerifyError = static_cast<DWORD>(NTE_PROV_DLL_NOT_FOUND);

  explicit NoDefaultContainer(HMODULE module, VerifyOnly verify = VerifyOnly::kWorks)
      : verify_(verify), patch_(module, "advapi32.dll", "CryptAcquireContextA", &Acquire) {
    if (patch_.patched()) active_ = this;
  }
  ~NoDefaultContainer() {
    if (patch_.patched()) active_ = nullptr;
  }
  NoDefaultContainer(const NoDefaultContainer&) = delete;
  NoDefaultContainer& operator=(const NoDefaultContainer&) = delete;

  bool installed() const { return patch_.patched(); }

  // The flags of the calls since the last TakeFlags, in order; cleared.
  std::vector<DWORD> TakeFlags() {
    const std::lock_guard lock(mutex_);
    return std::exchange(flags_, {});
  }

  // Whether every call so far asked for the default provider of type
  // PROV_RSA_FULL and the default container (no names).
  bool defaultsOnly() const {
    const std::lock_guard lock(mutex_);
    return defaultsOnly_;
  }

 private:
  using AcquireFn = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);

  static BOOL WINAPI Acquire(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName,
                             DWORD type, DWORD flags) {
    NoDefaultContainer& self = *active_;
    {
      const std::lock_guard lock(self.mutex_);
      self.flags_.push_back(flags);
      self.defaultsOnly_ &=
          container == nullptr && providerName == nullptr && type == PROV_RSA_FULL;
    }
    if ((flags & CRYPT_VERIFYCONTEXT) == 0) {
      SetLastError((flags & CRYPT_NEWKEYSET) != 0 ? kCreateError : kOpenError);
      return FALSE;
    }
    if (self.verify_ == VerifyOnly::kFails) {
      SetLastError(kVerifyError);
      return FALSE;
    }
    return self.patch_.original<AcquireFn>()(provider, container, providerName, type, flags);
  }

  inline static NoDefaultContainer* active_ = nullptr;

  const VerifyOnly verify_;
  mutable std::mutex mutex_;
  std::vector<DWORD> flags_;
  bool defaultsOnly_ = true;
  ScopedImportPatch patch_;
};

}  // namespace ktn::test
