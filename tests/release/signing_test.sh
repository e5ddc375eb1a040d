#!/usr/bin/env bash
# Signs a release with a throwaway certificate made here (no network: no time
# stamp) and verifies the Authenticode signatures of the program, inside the zip
# and inside the package, of the package's custom actions and of the package
# itself against that certificate.
# Usage: signing_test.sh [TOP-FOLDER]
set -eu
top=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "signing: $*"; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ORVEN test code signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "no certificate"; }

ORVEN_DIST="$work/dist" ORVEN_SIGN_CERT="$work/cert.pem" ORVEN_SIGN_KEY="$work/key.pem" \
  bash "$top/scripts/release.sh" >"$work/release.log" 2>&1 || { cat "$work/release.log"; fail "the signed release failed"; }
zip=$(ls "$work"/dist/*.zip) package=$(ls "$work"/dist/*.msi)

verify() {  # verify WHAT FILE
  if ! osslsigncode verify -CAfile "$work/cert.pem" -in "$2" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log"
    fail "$1: the signature does not verify"
  fi
  grep -q "ORVEN test code signing" "$work/verify.log" || { cat "$work/verify.log"; fail "$1: not signed by the test certificate"; }
}
mkdir "$work/zip" "$work/msi"
(cd "$work/zip" && unzip -q "$zip")
(cd "$work/msi" && msiextract -C . "$package" >/dev/null)
program_in_msi=$(find "$work/msi" -name OrvenModbusGwSrv.exe | head -n 1)
verify "the program in the zip" "$work/zip/OrvenModbusGwSrv.exe"
verify "the program in the package" "$program_in_msi"
msiinfo extract "$package" Binary.EntryActions >"$work/OrvenEntryActions.dll"
verify "the package's custom actions" "$work/OrvenEntryActions.dll"
verify "the package" "$package"
cmp -s "$work/zip/OrvenModbusGwSrv.exe" "$program_in_msi" || fail "the zip and the package hold different programs"
# A signature that no longer matches its file is caught.
cp "$package" "$work/tampered.msi"
msibuild "$work/tampered.msi" -q "UPDATE \`Property\` SET \`Value\` = 'X' WHERE \`Property\` = 'Manufacturer'"
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/tampered.msi" >/dev/null 2>&1 && fail "a changed package still verifies"
echo "signing: program (in the zip and in the package), custom actions and package signed and verified"
