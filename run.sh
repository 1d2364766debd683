#!/usr/bin/env bash
# The project's one entry point. On a fresh Debian machine it installs what
# is missing first (scripts/setup.sh), then:
#   bash run.sh demo    the simulator, a balance query and a posting
#   bash run.sh test    every build and every test
#   bash run.sh bench   the benchmarks, with their ratios
#   bash run.sh build   the Win32 and host builds only
#   bash run.sh package the release packages in dist/: the installer, the
#                       zip and the symbols (packaging/package.sh)
#   bash run.sh reproduce  two checkouts of the commit packaged: the same bytes
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

setup() { bash scripts/setup.sh; }

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

# A wineserver for the whole run (start-up drops from ~1 s to ~0.1 s per
# program) and an Xvfb display for the dialogs; both end with the run.
start_platform() {
  source scripts/wine-env.sh
  trap stop_platform EXIT
  # The server outlives this script's commands: it must not hold their
  # output open.
  # (It fails when one already runs for this prefix: that one is used.)
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # KTN_KEEP_DISPLAY=1 uses the display in DISPLAY instead of a new Xvfb.
  if [ -z "${KTN_KEEP_DISPLAY:-}" ]; then
    exec 5< <(Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>&1 </dev/null 2>/dev/null &
      echo "pid $!")
    read -r _ xvfb_pid <&5
    read -r display_number <&5
    exec 5<&-
    export DISPLAY=":$display_number"
  fi
  # The first program of a Wine session starts the prefix's services
  # (services.exe, rpcss, plugplay ...), and they inherit its output. Started
  # by a test, they would hold CTest's pipe open and the test would hang
  # until its timeout, so they start here, with nothing to inherit.
  wine wineboot </dev/null >/dev/null 2>&1 || true
}

# Wine's programs end before their display does, so that none of them
# complains of a broken X connection.
stop_platform() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
}

run_tests() {
  setup
  build native
  build native-asan
  build win32
  build fuzz
  ctest --preset native -j "$jobs"
  ctest --preset native-asan -j "$jobs"
  bash scripts/fuzz-smoke.sh
  start_platform
  if ! ctest --preset win32 -j "$jobs"; then
    # Now and then Wine's server for the test prefix goes away in the middle
    # of a run and every program still running waits for it until its
    # timeout. Those tests run once more on a fresh platform; a test that
    # fails twice fails the run.
    echo "win32: tests failed; the platform is restarted and they run again" >&2
    stop_platform
    start_platform
    ctest --preset win32 -j "$jobs" --rerun-failed --output-on-failure
  fi
}

case "${1:-}" in
  setup) setup ;;
  build) setup; build native; build win32 ;;
  test) run_tests ;;
  bench) setup; build native; build win32; start_platform; bash scripts/bench.sh ;;
  demo) setup; build win32; start_platform; bash scripts/demo.sh ;;
  package) setup; build win32; bash packaging/package.sh build/win32 dist ;;
  reproduce) setup; bash packaging/reproduce.sh "$jobs" ;;
  *)
    echo "usage: bash run.sh demo|test|bench|build|package|reproduce|setup" >&2
    exit 2
    ;;
esac
