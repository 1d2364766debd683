#!/usr/bin/env bash
# Signing: a throwaway code-signing certificate and a throwaway RFC 3161
# time-stamp authority on 127.0.0.1 (openssl; tests/release/
# timestamp_authority.py), the packages built with both, and every signature
# verified with that certificate as the trusted root: each binary in the zip
# and in the installer's folder, the installer's own actions, and the
# installer itself, each with its time stamp, so that it still verifies once
# the certificate has expired. Without a time-stamp authority the packages
# are signed and say that they are not time-stamped; with one of the
# certificate and its password alone, or a time-stamp authority that does
# not answer, packaging fails. Without a certificate the packages say they
# are unsigned.
#   tests/release/package-signed-test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/ktn-package-signed.XXXXXX)
trap 'exec 7>&-; rm -rf "$work"' EXIT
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

# Both certificates live two days; "later" is after both have expired.
later=$(($(date +%s) + 10 * 24 * 3600))
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway test signer" \
  -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'throwaway\n' >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout file:"$work/password" \
  -out "$work/signer.p12"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway time-stamp authority" \
  -addext "extendedKeyUsage=critical,timeStamping" -addext "keyUsage=critical,digitalSignature" \
  -keyout "$work/tsa.key" -out "$work/tsa.pem" 2>/dev/null
echo 01 >"$work/tsa.serial"
cat >"$work/tsa.cnf" <<EOF
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = $work/tsa.serial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
# The authority runs until this script's end closes its input.
exec 7> >(exec python3 "$here/timestamp_authority.py" "$work/tsa.cnf" >"$work/tsa.log" 2>&1)
for _ in $(seq 1 100); do
  grep -q '^listening on' "$work/tsa.log" 2>/dev/null && break
  sleep 0.1
done
tsa_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/tsa.log")
[ -n "$tsa_port" ] || { echo "package-signed-test: the time-stamp authority did not start" >&2; cat "$work/tsa.log" >&2; exit 1; }

KTN_SIGN_PKCS12=$work/signer.p12 KTN_SIGN_PASSWORD_FILE=$work/password \
  KTN_SIGN_TIMESTAMP_URL=http://127.0.0.1:$tsa_port/ \
  bash "$root/packaging/package.sh" "$build" "$work/dist" >"$work/package.log"
expect "signed and time-stamped: no 'unsigned' line, no 'without time stamps'" \
  bash -c "! grep -q 'unsigned\|without time stamps' '$work/package.log'"
source "$build/release.env"
msi=$work/dist/velmora-station-$KTN_VERSION.msi
zip=$work/dist/velmora-station-$KTN_VERSION.zip
unzip -q "$zip" -d "$work/zip"
# A signature that verifies, with a time stamp from the authority that
# verifies too; and so still verifies after the certificate has expired.
stamped() {
  osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$work/tsa.pem" -in "$1" >"$work/verify" 2>&1 &&
    grep -q '^Timestamp Server Signature verification: ok' "$work/verify" &&
    grep -q 'Timestamp time:' "$work/verify" &&
    grep -q 'Issuer: /CN=Throwaway time-stamp authority' "$work/verify" ||
    { cat "$work/verify"; return 1; }
  osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$work/tsa.pem" -time "$later" -in "$1"
}
for f in $KTN_CLIENT_FILES $KTN_TOOLS_FILES $KTN_ZIP_ONLY_FILES; do
  expect "$f in the zip: signed and time-stamped" stamped "$work/zip/velmora-station-$KTN_VERSION/$f"
done
mkdir "$work/msi"
(cd "$work/msi" && msiextract "$msi" >/dev/null)
for f in $KTN_CLIENT_FILES $KTN_TOOLS_FILES; do
  expect "$f in the installer: signed and time-stamped" stamped "$(find "$work/msi" -name "$f" | head -n 1)"
done
msiinfo extract "$msi" Binary.InstallerActions >"$work/installer_actions.dll"
expect "the installer's own actions: signed and time-stamped" stamped "$work/installer_actions.dll"
expect "the installer: signed and time-stamped" stamped "$msi"
expect "SHA256SUMS of dist/ checks" bash -c "cd '$work/dist' && sha256sum -c --quiet SHA256SUMS"
expect "SHA256SUMS lists every file of dist/" bash -c \
  "cd '$work/dist' && diff <(ls | grep -vx SHA256SUMS) <(awk '{print \$2}' SHA256SUMS | sort)"
expect "a binary changed after signing fails" bash -c \
  "cp '$work/zip/velmora-station-$KTN_VERSION/ktnlink.dll' '$work/tampered.dll' &&
   printf 'x' | dd of='$work/tampered.dll' bs=1 seek=1024 conv=notrunc 2>/dev/null &&
   ! osslsigncode verify -CAfile '$work/cert.pem' -in '$work/tampered.dll'"

KTN_SIGN_PKCS12=$work/signer.p12 KTN_SIGN_PASSWORD_FILE=$work/password \
  bash "$root/packaging/package.sh" "$build" "$work/untimed" >"$work/untimed.log"
untimed=$work/untimed/velmora-station-$KTN_VERSION.msi
expect "signed without a time-stamp authority, saying so" \
  grep -q '^package: signed without time stamps (KTN_SIGN_TIMESTAMP_URL not given)' "$work/untimed.log"
expect "... a signature that verifies today, and no longer once the certificate has expired" bash -c \
  "osslsigncode verify -CAfile '$work/cert.pem' -in '$untimed' &&
   ! osslsigncode verify -CAfile '$work/cert.pem' -time $later -in '$untimed'"

refuses() { # refuses NAMED VARIABLE=VALUE...: packaging fails, naming NAMED, writing nothing
  local named=$1 status=0
  shift
  env "$@" bash "$root/packaging/package.sh" "$build" "$work/refused" >"$work/refused.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -q "$named" "$work/refused.log" && [ -z "$(ls -A "$work/refused" 2>/dev/null)" ] ||
    { echo "status $status"; cat "$work/refused.log"; return 1; }
}
expect "KTN_SIGN_PKCS12 alone fails, naming KTN_SIGN_PASSWORD_FILE" \
  refuses "without KTN_SIGN_PASSWORD_FILE" KTN_SIGN_PKCS12="$work/signer.p12"
expect "KTN_SIGN_PASSWORD_FILE alone fails, naming KTN_SIGN_PKCS12" \
  refuses "without KTN_SIGN_PKCS12" KTN_SIGN_PASSWORD_FILE="$work/password"
expect "KTN_SIGN_TIMESTAMP_URL with nothing to sign fails" \
  refuses "KTN_SIGN_TIMESTAMP_URL given without" KTN_SIGN_TIMESTAMP_URL="http://127.0.0.1:$tsa_port/"
# A port just closed: nothing answers there.
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
expect "a time-stamp authority that does not answer fails the packaging" \
  refuses "signing .* failed" KTN_SIGN_PKCS12="$work/signer.p12" KTN_SIGN_PASSWORD_FILE="$work/password" \
  KTN_SIGN_TIMESTAMP_URL="http://127.0.0.1:$closed/"

bash "$root/packaging/package.sh" "$build" "$work/unsigned" >"$work/unsigned.log"
expect "unsigned without a certificate, saying so in one line" \
  test "$(grep -c '^package: unsigned' "$work/unsigned.log")" = 1
expect "the unsigned installer carries no signature" bash -c "! verify_out=\$(osslsigncode verify -in '$work/unsigned/velmora-station-$KTN_VERSION.msi' 2>&1)"
[ "$failures" -eq 0 ]
