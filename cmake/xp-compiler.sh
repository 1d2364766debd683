#!/bin/sh
# Compiler and linker launcher of the release binaries: CMake hands it the
# project's compiler (the -posix thread model variant of mingw-w64, which the
# test programs need for std::thread and std::mutex) and its arguments; it
# runs the -win32 thread model variant of the same compiler instead. That
# runtime links no winpthreads, whose static library imports GetTickCount64
# (Windows Vista and later) and the thread-control functions, so what it
# builds loads on Windows XP SP3.
compiler=$1
shift
case $compiler in
  *-posix) exec "${compiler%-posix}-win32" "$@" ;;
  *)
    echo "xp-compiler: expected a -posix compiler, got '$compiler'" >&2
    exit 1
    ;;
esac
