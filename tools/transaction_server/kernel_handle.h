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

// CreateFile's failure value as the owner's empty one.
inline HANDLE NullIfInvalid(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

}  // namespace ktn
