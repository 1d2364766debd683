// Owner of a kernel object handle (process, thread, pipe end, file) for the
// tools: CloseHandle once, on every path. The caller includes <windows.h>.
#pragma once

#include <windows.h>

#include "common/unique_handle.h"

namespace ktn {

struct CloseKernelHandle {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
// Handles that are either valid or null (CreateProcess, CreatePipe).
using UniqueKernelHandle = UniqueHandle<HANDLE, CloseKernelHandle, nullptr>;

}  // namespace ktn
