#!/usr/bin/env bash
# Builds the shipped 32-bit program and packs it with the user README:
#   dist/OrvenModbusGwSrv-<version>-win32.zip and its .sha256 beside it.
# The version comes from app/version.h. The same commit gives the same bytes:
# the program links without a time stamp, and the zip holds its files in a fixed
# order with the commit's time and fixed permissions, without extra fields.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh win32 >/dev/null

number() { sed -n "s/^#define ORVEN_VERSION_$1 \([0-9][0-9]*\)\$/\1/p" app/version.h; }
version="$(number MAJOR).$(number MINOR).$(number PATCH)"
name="OrvenModbusGwSrv-$version-win32.zip"

stage="$top/build/release"
rm -rf "$stage"
mkdir -p "$stage" dist
cp out/win32/OrvenModbusGwSrv.exe "$stage/"
# Windows line ends, for every editor that opens the README there.
sed 's/$/\r/' release/README.txt >"$stage/README.txt"
chmod 644 "$stage"/*
# The commit's time (a fixed one outside a Git checkout), in UTC: the zip stores
# the local time of the machine that packs it.
export TZ=UTC
stamp=$(git log -1 --format=%cd --date=format-local:'%Y%m%d%H%M.%S' 2>/dev/null || echo 202001010000.00)
touch -t "$stamp" "$stage"/*
rm -f "dist/$name" "dist/$name.sha256"
(cd "$stage" && LC_ALL=C zip -q -X -D -9 "$top/dist/$name" OrvenModbusGwSrv.exe README.txt)
(cd dist && sha256sum "$name" >"$name.sha256")
echo "dist/$name"
