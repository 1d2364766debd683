#!/usr/bin/env bash
# Two checkouts of this commit, in folders of different names and depths,
# each built and packaged (unsigned) one after the other; every file of
# their dist/ folders must be byte for byte the same. Names each file that
# differs, and shows how (diffoscope) when it is installed.
#   packaging/reproduce.sh [JOBS]
# Uncommitted changes are not part of it: it builds the commit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${1:-$(nproc 2>/dev/null || echo 2)}
commit=$(git -C "$root" rev-parse HEAD)
work=$(mktemp -d /tmp/ktn-reproduce.XXXXXX)
trap '[ -n "${KTN_KEEP_REPRODUCE:-}" ] || rm -rf "$work"' EXIT
unset KTN_SIGN_PKCS12 KTN_SIGN_PASSWORD_FILE
started=$(date +%s)

checkouts=("$work/one" "$work/second/checkout-of-the-same-commit")
for tree in "${checkouts[@]}"; do
  mkdir -p "$(dirname "$tree")"
  git clone -q "$root" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
  (
    cd "$tree"
    cmake --preset win32 >/dev/null
    # What the packages need (the build's list, release.env), not the tests.
    # shellcheck source=/dev/null
    source build/win32/release.env
    # shellcheck disable=SC2086
    cmake --build --preset win32 -j "$jobs" --target $KTN_PACKAGE_TARGETS >/dev/null
    bash packaging/package.sh build/win32 dist >/dev/null
  )
done

one=${checkouts[0]}/dist
two=${checkouts[1]}/dist
status=0
names=$( (cd "$one" && ls -A; cd "$two" && ls -A) | LC_ALL=C sort -u)
for name in $names; do
  if [ ! -f "$one/$name" ] || [ ! -f "$two/$name" ]; then
    echo "reproduce: $name is in one dist/ only" >&2
    status=1
  elif ! cmp -s "$one/$name" "$two/$name"; then
    echo "reproduce: $name differs" >&2
    if command -v diffoscope >/dev/null 2>&1; then
      diffoscope "$one/$name" "$two/$name" >&2 || true
    fi
    status=1
  fi
done
count=$(printf '%s\n' $names | wc -l)
if [ "$status" -eq 0 ]; then
  echo "reproduce: ${commit:0:7}: $count files of dist/ the same in both checkouts ($(($(date +%s) - started)) s)"
fi
exit "$status"
