#!/usr/bin/env bash
# Signing: a throwaway code-signing certificate (openssl), the packages built
# with it, and every signature verified with that certificate as the trusted
# root: each binary in the zip and in the installer's folder, and the
# installer itself. Without a certificate the packages say they are unsigned.
#   tests/release/package-signed-test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/ktn-package-signed.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
expect() { # expect DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok    $description"
  else
    echo "FAIL  $description" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  fi
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway test signer" \
  -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'throwaway\n' >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout file:"$work/password" \
  -out "$work/signer.p12"

KTN_SIGN_PKCS12=$work/signer.p12 KTN_SIGN_PASSWORD_FILE=$work/password \
  bash "$root/packaging/package.sh" "$build" "$work/dist" >"$work/package.log"
expect "signed: no 'unsigned' line" bash -c "! grep -q unsigned '$work/package.log'"
source "$build/release.env"
msi=$work/dist/velmora-station-$KTN_VERSION.msi
zip=$work/dist/velmora-station-$KTN_VERSION.zip
unzip -q "$zip" -d "$work/zip"
verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1"; }
for f in $KTN_CLIENT_FILES $KTN_TOOLS_FILES $KTN_ZIP_ONLY_FILES; do
  expect "$f in the zip: signature verifies" verify "$work/zip/velmora-station-$KTN_VERSION/$f"
done
mkdir "$work/msi"
(cd "$work/msi" && msiextract "$msi" >/dev/null)
for f in $KTN_CLIENT_FILES $KTN_TOOLS_FILES; do
  expect "$f in the installer: signature verifies" verify "$(find "$work/msi" -name "$f" | head -n 1)"
done
expect "the installer's signature verifies" verify "$msi"
expect "SHA256SUMS of dist/ checks" bash -c "cd '$work/dist' && sha256sum -c --quiet SHA256SUMS"
expect "SHA256SUMS lists every file of dist/" bash -c \
  "cd '$work/dist' && diff <(ls | grep -vx SHA256SUMS) <(awk '{print \$2}' SHA256SUMS | sort)"
expect "a binary changed after signing fails" bash -c \
  "cp '$work/zip/velmora-station-$KTN_VERSION/ktnlink.dll' '$work/tampered.dll' &&
   printf 'x' | dd of='$work/tampered.dll' bs=1 seek=1024 conv=notrunc 2>/dev/null &&
   ! osslsigncode verify -CAfile '$work/cert.pem' -in '$work/tampered.dll'"

bash "$root/packaging/package.sh" "$build" "$work/unsigned" >"$work/unsigned.log"
expect "unsigned without a certificate, saying so in one line" \
  test "$(grep -c '^package: unsigned' "$work/unsigned.log")" = 1
expect "the unsigned installer carries no signature" bash -c "! verify_out=\$(osslsigncode verify -in '$work/unsigned/velmora-station-$KTN_VERSION.msi' 2>&1)"
[ "$failures" -eq 0 ]
