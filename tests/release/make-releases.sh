#!/usr/bin/env bash
# Rebuilds the earlier releases' installers that the upgrade test installs
# (tests/release/releases), each from the commit it was released from, by
# that commit's own packaging/package.sh. The packages are reproducible, so
# a rebuild gives the same bytes; run it from a clone with the history.
#   tests/release/make-releases.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d /tmp/ktn-releases.XXXXXX)
trap 'rm -rf "$work"' EXIT
releases=("1.1.0 30a82d94a1f6857cc0df469075fcc85c07f597a2" "1.2.0 f2a8f37")
targets=(Velmora ktnlink station ktnclient transaction_server)
for release in "${releases[@]}"; do
  read -r version commit <<<"$release"
  tree=$work/source-$version
  git clone -q "$root" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
  [ "$(cat "$tree/VERSION")" = "$version" ] || { echo "make-releases: $commit is not $version" >&2; exit 1; }
  (cd "$tree" && cmake --preset win32 >/dev/null && cmake --build --preset win32 -j "$(nproc)" --target "${targets[@]}" >/dev/null &&
    bash packaging/package.sh build/win32 "$work/release-$version" >/dev/null)
  cp "$work/release-$version/velmora-station-$version.msi" "$here/releases/"
  echo "make-releases: $version from $commit"
done
