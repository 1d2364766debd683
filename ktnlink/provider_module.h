// The platform's cryptographic provider stays loaded for the life of the
// process. Releasing a process's last context unloads the provider's DLL
// and what it brought in (its hash and big-number libraries), and the
// next acquire loads them all again: under Wine about half of a
// transaction's time. The library keeps one reference to the module of
// the provider that the platform loaded; contexts, keys and hashes are
// still acquired and released inside each call.
#pragma once

#include "common/win32_handles.h"

namespace ktn {

// While provider is an open context: the first time it succeeds after the
// library was loaded, takes one reference to the DLL that the platform loaded for
// it: the module loaded under the "Image Path" that the provider registry
// gives for provider's name (by its file name when that path names
// environment variables), looked up among the modules already loaded,
// never loaded or searched for by that name. The reference is never
// released, by KTNTranClose or by unloading the library: the module stays
// loaded until the process ends. When the
// name, the path or the module cannot be found, nothing is kept and the
// next call tries again. Leaves the thread's last error as it found it.
void KeepProviderModuleLoaded(HCRYPTPROV provider);

}  // namespace ktn
