#!/usr/bin/env bash
# Runs a Win32 program under the project's Wine prefix (CTest's emulator).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine-env.sh
source "$here/wine-env.sh"
# CMake reads a test program's list of cases from it (gtest_discover_tests);
# Wine's console ends each line with CR LF, and the CR would end up in the
# names.
if [ "${2:-}" = "--gtest_list_tests" ]; then
  set -o pipefail
  wine "$@" | tr -d '\r'
  exit
fi
exec wine "$@"
