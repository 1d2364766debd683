# The i686 count build: the codecs compiled for 32-bit x86 Linux (gcc -m32)
# the way the Win32 release compiles them for the DLLs, so that callgrind
# counts the code a station runs (scripts/bench-native.sh --callgrind).
#
# The target's defaults are those of the DLLs' compiler, asked of it here:
# its -march and -mtune (mingw-w64's i686 compiler: pentiumpro, generic; no
# SSE or SSE2). The build type's -O3 and the project's flags are the same as
# in the Win32 build. Code is not position-independent, as in a DLL (Debian's
# gcc makes PIE by default, which on i686 would hold a register for the GOT),
# and outgoing arguments are laid out as mingw-w64 does.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

execute_process(COMMAND i686-w64-mingw32-g++-win32 -Q --help=target
  OUTPUT_VARIABLE dll_target RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "linux-i686: i686-w64-mingw32-g++-win32 did not report its target defaults")
endif()
set(dll_flags)
foreach(option IN ITEMS march mtune)
  if(NOT dll_target MATCHES "-${option}=[ \t]+([A-Za-z0-9_-]+)")
    message(FATAL_ERROR "linux-i686: no -${option} in the DLL compiler's defaults")
  endif()
  string(APPEND dll_flags " -${option}=${CMAKE_MATCH_1}")
endforeach()

set(CMAKE_C_FLAGS_INIT "-m32${dll_flags} -fno-pie -maccumulate-outgoing-args")
set(CMAKE_CXX_FLAGS_INIT "-m32${dll_flags} -fno-pie -maccumulate-outgoing-args")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -no-pie")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
