#!/usr/bin/env bash
# Builds the shipped 32-bit program and packs it with the user README:
#   dist/OrvenModbusGwSrv-<version>-win32.zip and its .sha256 beside it, and
#   dist/OrvenModbusGwSrv-<version>-win32.msi (release/OrvenModbusGwSrv.wxs) and its .sha256.
# The version comes from app/version.h. The same commit gives the same bytes:
# the program links without a time stamp, the zip holds its files in a fixed
# order with the commit's time and fixed permissions, without extra fields, and
# the package's codes follow the version and its inputs, its times the commit.
#
# Authenticode signing, when ORVEN_SIGN_CERT and ORVEN_SIGN_KEY name a
# certificate (PEM or DER, with its chain) and its private key: the program is
# signed before it is packed, and the package's custom actions before they go
# into the package, then the package. ORVEN_SIGN_KEY_PASSWORD_FILE
# names a file holding the key's password, ORVEN_SIGN_TIMESTAMP_URL a time-stamp
# server (RFC 3161); without it the signatures carry no time stamp. Signed
# releases differ from build to build only in their signatures.
# ORVEN_DIST: where the files go (default dist/).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# The commit's time, in UTC (the zip stores the local time of the machine that
# packs it), and the commit. Inside a Git checkout Git must answer: one it refuses
# to read (a checkout owned by another user, not marked safe.directory) would
# otherwise give a made-up time and commit. Only a tree without Git (an unpacked
# source archive) takes the fixed ones.
export TZ=UTC
if [ -e "$top/.git" ]; then
  if ! epoch=$(git log -1 --format=%ct) || ! commit=$(git rev-parse HEAD) || [ -z "$epoch" ]; then
    echo "release: Git cannot read the checkout $top (owned by another user? git config --global --add safe.directory $top)" >&2
    exit 1
  fi
else
  epoch=1577836800
  commit=unknown
fi
bash scripts/build.sh win32 >/dev/null

number() { sed -n "s/^#define ORVEN_VERSION_$1 \([0-9][0-9]*\)\$/\1/p" app/version.h; }
version="$(number MAJOR).$(number MINOR).$(number PATCH)"
name="OrvenModbusGwSrv-$version-win32.zip"
package="OrvenModbusGwSrv-$version-win32.msi"
dist=${ORVEN_DIST:-$top/dist}

sign() {  # sign FILE: in place, when a certificate is given
  [ -n "${ORVEN_SIGN_CERT:-}" ] || return 0
  : "${ORVEN_SIGN_KEY:?ORVEN_SIGN_CERT is set, ORVEN_SIGN_KEY is not}"
  local args=(sign -certs "$ORVEN_SIGN_CERT" -key "$ORVEN_SIGN_KEY" -h sha256
              -n "ORVEN Modbus Gateway service" -in "$1" -out "$1.signed")
  [ -n "${ORVEN_SIGN_KEY_PASSWORD_FILE:-}" ] && args+=(-readpass "$ORVEN_SIGN_KEY_PASSWORD_FILE")
  [ -n "${ORVEN_SIGN_TIMESTAMP_URL:-}" ] && args+=(-ts "$ORVEN_SIGN_TIMESTAMP_URL")
  osslsigncode "${args[@]}" >/dev/null
  mv "$1.signed" "$1"
}

stage="$top/build/release"
rm -rf "$stage"
mkdir -p "$stage" "$dist"
cp out/win32/OrvenModbusGwSrv.exe out/win32/OrvenEntryActions.dll "$stage/"
sign "$stage/OrvenModbusGwSrv.exe"
sign "$stage/OrvenEntryActions.dll"
# Windows line ends, for every editor that opens the README there.
sed 's/$/\r/' release/README.txt >"$stage/README.txt"
chmod 644 "$stage"/*
stamp=$(date -u -d "@$epoch" +%Y%m%d%H%M.%S)
touch -t "$stamp" "$stage"/*
rm -f "$dist/$name" "$dist/$name.sha256" "$dist/$package" "$dist/$package.sha256"
(cd "$stage" && LC_ALL=C zip -q -X -D -9 "$dist/$name" OrvenModbusGwSrv.exe README.txt)
bash release/build-msi.sh "$stage/OrvenModbusGwSrv.exe" "$stage/OrvenEntryActions.dll" "$stage/README.txt" "$version" "$epoch" \
     "$dist/$package" >/dev/null
sign "$dist/$package"
(cd "$dist" && sha256sum "$name" >"$name.sha256" && sha256sum "$package" >"$package.sha256")
echo "$dist/$name"
echo "$dist/$package"
