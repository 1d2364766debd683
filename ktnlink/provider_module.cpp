// The provider's module kept loaded: its name from the context, its file
// from the provider registry, one reference taken on the loaded module.
#include "ktnlink/provider_module.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace ktn {
namespace {

// The one reference of the process, once taken; never released.
HMODULE g_providerModule = nullptr;

constexpr char kProviderKeys[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";

// The provider's file as the registry names it, into path (at most
// MAX_PATH characters with the NUL); false when the name or the value
// cannot be read. The library reads no environment: a path that names
// environment variables (%SystemRoot%\...) gives its file name alone.
bool ProviderImagePath(HCRYPTPROV provider, std::array<char, MAX_PATH>& path) {
  std::array<char, MAX_PATH> name{};
  DWORD nameSize = static_cast<DWORD>(name.size() - 1);  // room for the NUL
  if (!CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &nameSize, 0)) {
    return false;
  }
  platform::UniqueRegistryKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kProviderKeys) + name.data()).c_str(), 0,
                    KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
    return false;
  }
  // A registry string may lack its NUL: one byte of the buffer is kept
  // for it.
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(path.size() - 1);
  if (RegQueryValueExA(key.get(), "Image Path", nullptr, &type,
                       reinterpret_cast<BYTE*>(path.data()), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || path[0] == '\0') {
    return false;
  }
  const std::string_view registered(path.data());
  if (registered.find('%') != std::string_view::npos) {
    const std::string fileName(registered.substr(registered.find_last_of("\\/") + 1));
    path.fill('\0');
    // A part of what was there: it fits, with its NUL.
    std::copy_n(fileName.begin(), std::min(fileName.size(), path.size() - 1), path.begin());
  }
  return path[0] != '\0';
}

}  // namespace

void KeepProviderModuleLoaded(HCRYPTPROV provider) {
  if (g_providerModule != nullptr) return;
  const DWORD lastError = GetLastError();
  std::array<char, MAX_PATH> path{};
  // GetModuleHandleEx finds a module that is loaded: with a context open,
  // the platform's; it loads nothing and searches no folder.
  HMODULE module = nullptr;
  if (ProviderImagePath(provider, path) && GetModuleHandleExA(0, path.data(), &module)) {
    g_providerModule = module;
  }
  SetLastError(lastError);
}

}  // namespace ktn
