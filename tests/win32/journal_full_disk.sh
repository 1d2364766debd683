#!/usr/bin/env bash
# Runs journal_full_disk_test.exe with a small drive: a tmpfs of 256 KiB,
# mounted here and given to Wine as a drive letter (KTN_SMALL_DRIVE), then
# taken away and unmounted. Where mounting is refused (not root), the test
# is told why (KTN_SMALL_DRIVE_REFUSED) and skips.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/wine-env.sh
source "$here/scripts/wine-env.sh"
mountpoint=$(mktemp -d)
link=""
cleanup() {
  [ -n "$link" ] && rm -f "$link"
  umount "$mountpoint" 2>/dev/null
  rmdir "$mountpoint"
}
trap cleanup EXIT
if error=$(mount -t tmpfs -o size=256k,mode=0777 tmpfs "$mountpoint" 2>&1); then
  for letter in r s t u v w x y; do
    if [ ! -e "$WINEPREFIX/dosdevices/$letter:" ]; then
      link="$WINEPREFIX/dosdevices/$letter:"
      ln -s "$mountpoint" "$link"
      export KTN_SMALL_DRIVE="$letter:"
      break
    fi
  done
  [ -z "$link" ] && export KTN_SMALL_DRIVE_REFUSED="no free drive letter in $WINEPREFIX/dosdevices"
else
  export KTN_SMALL_DRIVE_REFUSED="mount -t tmpfs refused: $error"
fi
wine "$@"
