// A station program that sets ktnlink.dll's options itself: it loads
// Velmora.dll from its own folder, calls KTNSetOptions of the ktnlink.dll
// that the plug-in loaded with a record of zeros (no limits, no pin), then
// posts CARD CENTS through DoCardTransaction. Prints the status; exit 0
// when the steps could run, 2 when one could not.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/module_folder.h"
#include "common/win32_handles.h"
#include "ktnlink/interface.h"
#include "plugin/interface.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CARD CENTS\n", argv[0]);
    return 2;
  }
  const platform::UniqueModule velmora = common::LoadBesideProgram("Velmora.dll");
  HMODULE ktnlink = GetModuleHandleA("ktnlink.dll");  // loaded by the plug-in, not owned here
  if (!velmora || ktnlink == nullptr) return 2;
  const auto setOptions = platform::FindExport<KTNSetOptionsFn>(ktnlink, "KTNSetOptions");
  const auto post = platform::FindExport<DoCardTransactionFn>(velmora.get(), "DoCardTransaction");
  if (setOptions == nullptr || post == nullptr) return 2;
  KTNOptions none{};
  none.size = sizeof none;
  std::printf("station options=%u\n", static_cast<unsigned>(setOptions(&none)));
  static CardInfo info{};
  std::snprintf(info.cardID, sizeof info.cardID, "%s", argv[1]);
  std::printf("DoCardTransaction status=%d\n", static_cast<int>(post(&info, std::atoi(argv[2]))));
  return 0;
}
