#!/usr/bin/env bash
# Builds the program and shows it under 64-bit Wine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh
prefix="$top/build/wine/demo"
bash scripts/prepare-wine.sh "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
timeout 60 /usr/lib/wine/wine64 out/win64/OrvenModbusGwSrv.exe /? </dev/null >"$tmp/out" 2>"$tmp/err" || true
/usr/lib/wine/wineserver -k || true
cat "$tmp/out"
