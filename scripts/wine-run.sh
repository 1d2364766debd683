#!/usr/bin/env bash
# Runs a Win32 program under the project's Wine prefix (CTest's emulator).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine-env.sh
source "$here/wine-env.sh"
exec wine "$@"
