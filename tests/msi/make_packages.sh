#!/usr/bin/env bash
# The packages the package tests install, all holding the shipped program:
#   current.msi        the version of app/version.h, as the release builds it
#   later.msi          the next patch version, built from the same sources: the
#                      release after this one (its program's File row carries that
#                      version, as a later release's program would)
#   later-failing.msi  later.msi with one more step after all others that fails
#                      (FailOnPurpose of the failure DLL): an upgrade that fails
#                      after the earlier version's removal
#   fielded.msi        the package release 1.0.0 shipped (tests/msi/fielded), as 1.0.0
#   lower.msi          the same at version 0.0.1, with a README of its own
# Usage: make_packages.sh PROGRAM ACTIONS FAILURE-DLL TOP-FOLDER OUTPUT-FOLDER
set -eu
program=$1 actions=$2 failure=$3 top=$4 out=$5
mkdir -p "$out"
number() { sed -n "s/^#define ORVEN_VERSION_$1 \([0-9][0-9]*\)\$/\1/p" "$top/app/version.h"; }
version="$(number MAJOR).$(number MINOR).$(number PATCH)"
later="$(number MAJOR).$(number MINOR).$(($(number PATCH) + 1))"
readme="$out/README.txt"
sed 's/$/\r/' "$top/release/README.txt" >"$readme"
{ cat "$readme"; printf 'An older version.\r\n'; } >"$out/README-lower.txt"
build() { bash "$top/release/build-msi.sh" "$program" "$actions" "$readme" "$1" 1577836800 "$out/$2"; }
build "$version" current.msi
build "$later" later.msi
msibuild "$out/later.msi" -q "UPDATE \`File\` SET \`Version\` = '$later.0' WHERE \`File\` = 'Program'"

# The failing step, in a second Binary row (a table file, since msibuild's SQL
# cannot write a stream).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$out/later.msi" "$out/later-failing.msi"
mkdir -p "$work/Binary"
msiinfo extract "$out/later-failing.msi" Binary.EntryActions >"$work/Binary/EntryActions.ibd"
cp "$failure" "$work/Binary/TestFailure.ibd"
printf 'Name\tData\r\ns72\tv0\r\nBinary\tName\r\nEntryActions\tEntryActions.ibd\r\nTestFailure\tTestFailure.ibd\r\n' \
  >"$work/Binary.idt"
(cd "$work" && msibuild "$out/later-failing.msi" -i Binary.idt)
msibuild "$out/later-failing.msi" \
  -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailOnPurpose', 3073, 'TestFailure', 'FailOnPurpose')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailOnPurpose', '\$Program=3', 5950)"
# Another package than later.msi, so another package code.
msibuild "$out/later-failing.msi" -s "ORVEN Modbus Gateway service $later" "ORVEN" "Intel;1033" \
  "{$(python3 -c 'import uuid; print(str(uuid.uuid5(uuid.UUID("5176C825-1913-4731-B211-CEA35FB5B797"), "failing")).upper())')}"
python3 "$top/release/msi_summary_time.py" "$out/later-failing.msi" 1577836800

fielded() { bash "$top/tests/msi/fielded/build-msi.sh" "$program" "$out/README-lower.txt" "$1" 1577836800 test "$out/$2"; }
fielded 1.0.0 fielded.msi
fielded 0.0.1 lower.msi
