// The transaction guard: runs one call under a structured exception handler
// that takes access violations only. Every other exception passes on to the
// caller's handlers as if the guard were not there.
#pragma once

#include <windows.h>

namespace velmora {

using GuardedFunction = void (*)(void* context);

// Calls function(context) with an exception registration of its own on the
// thread's handler chain. Returns true when the call raised an exception
// with the given code: the call is then abandoned where it faulted (frames
// between it and the guard are unwound, no C++ destructors run in them) and
// control comes back here. Returns false when the call returned normally.
// The guarded function must not rely on destructors of its own locals.
bool RunCatching(DWORD exceptionCode, GuardedFunction function, void* context);

// The transaction guard proper: true when the call hit an access violation.
inline bool RunGuarded(GuardedFunction function, void* context) {
  return RunCatching(EXCEPTION_ACCESS_VIOLATION, function, context);
}

}  // namespace velmora
