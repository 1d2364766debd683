// ktnlink.dll loaded by file name from the binaries' folder, its exports bound by
// name, as a caller binds them. Loaded once for the test program.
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

  bool complete() const {
    return rsaKeyGen && rsaEncryptUsingKey && rsaDecrypt && makeTransaction && tranInit &&
           setOptions;
  }
};

using platform::FindExport;

inline const KtnlinkExports& Ktnlink() {
  static const KtnlinkExports exports = [] {
    KtnlinkExports e;
    e.module.reset(LoadLibraryA((test_support::BinDir() / "ktnlink.dll").string().c_str()));
    if (!e.module) return e;
    e.rsaKeyGen = FindExport<RSAKeyGenFn>(e.module.get(), "RSAKeyGen");
    e.rsaEncryptUsingKey = FindExport<RSAEncryptUsingKeyFn>(e.module.get(), "RSAEncryptUsingKey");
    e.rsaDecrypt = FindExport<RSADecryptFn>(e.module.get(), "RSADecrypt");
    e.makeTransaction = FindExport<KTNMakeTransactionFn>(e.module.get(), "KTNMakeTransaction");
    e.tranInit = FindExport<KTNTranInitFn>(e.module.get(), "KTNTranInit");
    e.setOptions = FindExport<KTNSetOptionsFn>(e.module.get(), "KTNSetOptions");
    return e;
  }();
  return exports;
}

}  // namespace ktn::test
