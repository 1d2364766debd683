#!/bin/sh
# Linker launcher of the release binaries:
#   xp-link.sh OBJCOPY SYMBOLS_DIR EPOCH COMPILER ARGS...
# links with the -win32 thread model variant of COMPILER (see
# xp-compiler.sh), then splits the symbols off the output (-o): its debug
# sections go to SYMBOLS_DIR/<file>.debug, and the binary keeps no debug
# sections and no symbol table, only its build ID and a .gnu_debuglink that
# names the debug file (with the file's CRC). The PE time stamp of both is
# EPOCH (the commit's time: the linker and objcopy read SOURCE_DATE_EPOCH).
set -e
objcopy=$1
symbols=$2
SOURCE_DATE_EPOCH=$3
export SOURCE_DATE_EPOCH
shift 3
here=$(dirname "$0")
"$here/xp-compiler.sh" "$@"

out=
while [ "$#" -gt 0 ]; do
  if [ "$1" = "-o" ] && [ "$#" -gt 1 ]; then
    out=$2
    break
  fi
  shift
done
[ -n "$out" ] || { echo "xp-link: no -o in the link command" >&2; exit 1; }
mkdir -p "$symbols"
debug=$symbols/$(basename "$out").debug
"$objcopy" --only-keep-debug "$out" "$debug"
"$objcopy" --strip-all --add-gnu-debuglink="$debug" "$out"
