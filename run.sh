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
#   bash run.sh images  the dialogs' pictures taken anew and copied into
#                       docs/images/ (the test run leaves them in the build)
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
  run_win32_tests
}

# The pid of this prefix's wineserver, or nothing. The server works in a
# folder named after the prefix's device and inode.
wineserver_pid() {
  local dir proc
  dir=server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")
  for proc in /proc/[0-9]*; do
    case "$(readlink "$proc/cwd" 2>/dev/null)" in
      */"$dir")
        case "$(cat "$proc/comm" 2>/dev/null)" in
          wineserver*) echo "${proc#/proc/}"; return ;;
        esac
        ;;
    esac
  done
}

# The Win32 tests, with the platform's server watched. Now and then Wine's
# server goes away in the middle of a run, and every program still running
# waits for it until its timeout. A failed test that was running when the
# server was seen to die runs once more on a restarted platform, and its name
# is printed; any other failed test fails the run at once.
run_win32_tests() {
  local watch=build/win32/platform-watch
  local server watcher status=0
  mkdir -p "$watch"
  rm -f "$watch/died" "$watch/lines"
  server=$(wineserver_pid)
  if [ -z "$server" ]; then
    echo "win32: no wineserver for $WINEPREFIX" >&2
    return 1
  fi
  (
    while kill -0 "$server" 2>/dev/null; do sleep 0.2; done
    date +%s%N >"$watch/died"
  ) &
  watcher=$!
  # Each line of CTest's output with the time it came, to tell which tests
  # were running when the server died.
  if ctest --preset win32 -j "$jobs" 2>&1 | while IFS= read -r line; do
    printf '%s\n' "$line"
    printf '%s %s\n' "$(date +%s%N)" "$line" >>"$watch/lines"
  done; then status=0; else status=$?; fi
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  [ "$status" -eq 0 ] && return 0

  local died=""
  [ -f "$watch/died" ] && died=$(cat "$watch/died")
  local -a again=() own=()
  local name started ended
  while read -r ended name; do
    started=$(awk -v n="$name" '$2 == "Start" && $4 == n { print $1; exit }' "$watch/lines")
    if [ -n "$died" ] && [ -n "$started" ] && [ "$started" -le "$died" ] && [ "$died" -le "$ended" ]; then
      again+=("$name")
    else
      own+=("$name")
    fi
  done < <(awk '/Test +#[0-9]+: / && !/ Passed / && !/Not Run/ && !/[*]Skipped / { for (i = 1; i <= NF; ++i) if ($i ~ /^#[0-9]+:$/) { print $1, $(i + 1); break } }' "$watch/lines")
  if [ "${#own[@]}" -gt 0 ] || [ "${#again[@]}" -eq 0 ]; then
    echo "win32: failed with the platform up: ${own[*]:-(see above)}" >&2
    return 1
  fi
  echo "win32: the wineserver died during ${again[*]}; they run again on a restarted platform" >&2
  stop_platform
  start_platform
  local pattern
  pattern=$(printf '%s|' "${again[@]}")
  ctest --preset win32 --output-on-failure -R "^(${pattern%|})\$"
}

# The tests that take the README's pictures put them into the build's
# pictures/ folder; docs/images/ changes only through this.
update_images() {
  rm -rf build/win32/pictures
  ctest --preset win32 -R '^win32\.config_dialog_test\.alone$'
  cp build/win32/pictures/config_dialog.png build/win32/pictures/card_dialog.png docs/images/
  echo "docs/images/: config_dialog.png card_dialog.png"
}

case "${1:-}" in
  setup) setup ;;
  build) setup; build native; build win32 ;;
  test) run_tests ;;
  bench) setup; build native; build win32; start_platform; bash scripts/bench.sh ;;
  demo) setup; build win32; start_platform; bash scripts/demo.sh ;;
  package) setup; build win32; bash packaging/package.sh build/win32 dist ;;
  reproduce) setup; bash packaging/reproduce.sh "$jobs" ;;
  images) setup; build win32; start_platform; update_images ;;
  *)
    echo "usage: bash run.sh demo|test|bench|build|package|reproduce|images|setup" >&2
    exit 2
    ;;
esac
