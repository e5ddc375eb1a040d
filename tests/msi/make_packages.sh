#!/usr/bin/env bash
# The packages the package tests install, all from the shipped program:
#   current.msi  the version of app/version.h, as the release builds it
#   lower.msi    version 0.0.1, with a README of its own (to see it replaced)
#   higher.msi   the next major version
#   fielded.msi  version 0.0.2 of the package release 1.0.0 shipped (tests/msi/fielded)
# Usage: make_packages.sh PROGRAM TOP-FOLDER OUTPUT-FOLDER
set -eu
program=$1 top=$2 out=$3
mkdir -p "$out"
number() { sed -n "s/^#define ORVEN_VERSION_$1 \([0-9][0-9]*\)\$/\1/p" "$top/app/version.h"; }
major=$(number MAJOR)
version="$major.$(number MINOR).$(number PATCH)"
[ "$version" != 0.0.1 ] && [ "$version" != 0.0.0 ] || { echo "make_packages.sh: no version below $version" >&2; exit 1; }
readme="$out/README.txt"
sed 's/$/\r/' "$top/release/README.txt" >"$readme"
{ cat "$readme"; printf 'An older version.\r\n'; } >"$out/README-lower.txt"
build() { bash "$top/release/build-msi.sh" "$program" "$2" "$1" 1577836800 test "$out/$3"; }
build "$version" "$readme" current.msi
build 0.0.1 "$out/README-lower.txt" lower.msi
build "$((major + 1)).0.0" "$readme" higher.msi
bash "$top/tests/msi/fielded/build-msi.sh" "$program" "$out/README-lower.txt" 0.0.2 1577836800 test "$out/fielded.msi"
