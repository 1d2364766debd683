// SSE2 on x86 processors that have it, also where the build does not assume
// it: the DLLs are built for i686, whose first processors have none. Code
// compiled for SSE2 function by function (KTN_SSE2) runs only after
// ProcessorHasSse2() said yes. Pure, header only; built for the host and
// for Win32.
#pragma once

#if defined(__i386__) || defined(__x86_64__)
#define KTN_SSE2_FORMS 1
#include <cpuid.h>
#include <emmintrin.h>

// A function compiled with SSE2 whatever the build's baseline.
#define KTN_SSE2 [[gnu::target("sse2")]]

namespace ktn {

// Whether the processor runs SSE2 (cpuid leaf 1, EDX bit 26). Asks the
// processor each time: callers keep the answer.
inline bool ProcessorHasSse2() {
#if defined(__SSE2__)
  return true;
#else
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE2) != 0;
#endif
}

}  // namespace ktn
#endif
