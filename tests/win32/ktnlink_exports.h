// ktnlink.dll loaded by file name from the binaries' folder, its exports bound by
// name, as a caller binds them. Loaded once for the test program. The
// library's test build (the same sources with its answers' time limits
// shortened: 300 ms of inactivity, 2 s for a whole answer) is another
// ktnlink.dll in the binaries' testlimits folder, loaded beside it by its full path.
#pragma once

#include "common/win32_handles.h"

#include <string>

#include "ktnlink/interface.h"
#include "test_programs.h"

namespace ktn::test {

struct KtnlinkExports {
  platform::UniqueModule module;
  RSAKeyGenFn rsaKeyGen = nullptr;
  RSAEncryptUsingKeyFn rsaEncryptUsingKey = nullptr;
  RSADecryptFn rsaDecrypt = nullptr;
  KTNMakeTransactionFn makeTransaction = nullptr;
  KTNTranInitFn tranInit = nullptr;
  KTNSetOptionsFn setOptions = nullptr;
  KTNLastServerKeyFn lastServerKey = nullptr;

  bool complete() const {
    return rsaKeyGen && rsaEncryptUsingKey && rsaDecrypt && makeTransaction && tranInit &&
           setOptions && lastServerKey;
  }
};

using platform::FindExport;

inline KtnlinkExports LoadKtnlink(const char* subfolder) {
  KtnlinkExports e;
  const std::filesystem::path path = test_support::BinDir() / subfolder / "ktnlink.dll";
  e.module.reset(LoadLibraryA(path.string().c_str()));
  if (!e.module) return e;
  e.rsaKeyGen = FindExport<RSAKeyGenFn>(e.module.get(), "RSAKeyGen");
  e.rsaEncryptUsingKey = FindExport<RSAEncryptUsingKeyFn>(e.module.get(), "RSAEncryptUsingKey");
  e.rsaDecrypt = FindExport<RSADecryptFn>(e.module.get(), "RSADecrypt");
  e.makeTransaction = FindExport<KTNMakeTransactionFn>(e.module.get(), "KTNMakeTransaction");
  e.tranInit = FindExport<KTNTranInitFn>(e.module.get(), "KTNTranInit");
  e.setOptions = FindExport<KTNSetOptionsFn>(e.module.get(), "KTNSetOptions");
  e.lastServerKey = FindExport<KTNLastServerKeyFn>(e.module.get(), "KTNLastServerKey");
  return e;
}

// The shipped library.
inline const KtnlinkExports& Ktnlink() {
  static const KtnlinkExports exports = LoadKtnlink("");
  return exports;
}

// The test build with the short limits.
inline const KtnlinkExports& KtnlinkTestLimits() {
  static const KtnlinkExports exports = LoadKtnlink("testlimits");
  return exports;
}

}  // namespace ktn::test
