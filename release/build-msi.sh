#!/usr/bin/env bash
# Builds the Windows Installer package from release/OrvenModbusGwSrv.wxs:
#   build-msi.sh PROGRAM ACTIONS README VERSION COMMIT-TIME OUTPUT
# ACTIONS is OrvenEntryActions.dll, the package's custom actions; VERSION is
# major.minor.patch; COMMIT-TIME a Unix time. The product code follows the
# version alone (a second build of one version is the same product); the
# package code follows the version and the bytes of every input
# (release/package_code.py). With the files' times fixed by the caller, the same
# inputs give the same bytes: wixl's random package code and its build time in
# the summary information are replaced afterwards.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 6 ] || { echo "usage: build-msi.sh PROGRAM ACTIONS README VERSION COMMIT-TIME OUTPUT" >&2; exit 2; }
program=$1 actions=$2 readme=$3 version=$4 stamp=$5 output=$6
# The first version whose removal leaves the service entry: every earlier one
# (release 1.0.0) deletes it.
first_in_place=1.0.1
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID("5176C825-1913-4731-B211-CEA35FB5B797"), sys.argv[1])).upper())' "product $version")
package_code=$(python3 "$here/package_code.py" "$version" "$(wixl --version)" "$program" "$actions" "$readme" \
                 "$here/OrvenModbusGwSrv.wxs" "$here/build-msi.sh" "$here/pe_resources.py" "$here/pe_version.py" \
                 "$here/msi_summary_time.py")
case $output in /*) ;; *) output="$PWD/$output" ;; esac
rm -f "$output"
# wixl takes only relative source paths: the files go into a folder of their own
# (with their times, which the cabinet stores).
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
cp -p "$program" "$files/OrvenModbusGwSrv.exe"
cp -p "$actions" "$files/OrvenEntryActions.dll"
cp -p "$readme" "$files/README.txt"
(cd "$files" && wixl -a x86 -D Version="$version" -D ProductCode="$product_code" -D PackageCode="$package_code" \
                   -D ProgramFile=OrvenModbusGwSrv.exe -D ActionsFile=OrvenEntryActions.dll -D ReadmeFile=README.txt \
                   -o "$output" "$here/OrvenModbusGwSrv.wxs")
q() { msibuild "$output" -q "$1"; }
insert() { q "INSERT INTO \`$1\` ($2) VALUES ($3)"; }

# The program's File row: the version and language of its version resource (wixl
# reads neither), no hash (Windows Installer keeps hashes for unversioned files
# only; its versioning rules compare versions, and every release carries a higher
# program version than the one it upgrades), and short names beside the long
# ones (the Filename type wants both where the long one is no 8.3 name: ICE03).
file_version=$(python3 "$here/pe_version.py" "$program")
file_language=$(python3 "$here/pe_version.py" --language "$program")
q "UPDATE \`File\` SET \`Version\` = '$file_version', \`Language\` = '$file_language', \`FileName\` = 'ORVENSRV.EXE|OrvenModbusGwSrv.exe' WHERE \`File\` = 'Program'"
q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = 'Program'"
q "UPDATE \`Directory\` SET \`DefaultDir\` = 'ORVENGW|ORVEN Modbus Gateway' WHERE \`Directory\` = 'INSTALLFOLDER'"

# The vital flag (msidbServiceInstallErrorControlVital, 0x8000) with normal error
# control: a failed CreateService fails the install (ServiceInstall table).
q "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`ServiceInstall\` = 'Service'"

# The custom action types (wixl 0.101 writes every DLL action as 2049 or 3073 and
# every property action with the no-impersonate bit, which only deferred actions
# may carry: ICE68). 1: a DLL in the Binary table; 51: sets a property; +1024 in
# the script, +256 rollback only, +512 on commit only, +2048 as LocalSystem.
q "UPDATE \`CustomAction\` SET \`Type\` = 51 WHERE \`Type\` = 2099"
q "UPDATE \`CustomAction\` SET \`Type\` = 1 WHERE \`Action\` = 'ReadEntry' OR \`Action\` = 'ScheduleEntry'"
q "UPDATE \`CustomAction\` SET \`Type\` = 3073 WHERE \`Action\` = 'PrepareEntry' OR \`Action\` = 'ConfigureEntry' OR \`Action\` = 'StartEntry' OR \`Action\` = 'DeleteEntryNow'"
q "UPDATE \`CustomAction\` SET \`Type\` = 3329 WHERE \`Action\` = 'PutBackEntry' OR \`Action\` = 'StopStartedEntry'"
q "UPDATE \`CustomAction\` SET \`Type\` = 3585 WHERE \`Action\` = 'DeleteEntry'"

# The earlier version is removed inside this install's transaction, right after
# InstallExecute, which runs the one script action before it: PutBackEntry, the
# rollback that must run after the earlier version's removal has been rolled
# back (a rollback undoes the script in reverse, and the removal's own rollback
# joins it where the removal ran). RemoveExistingProducts may follow InstallExecute
# immediately ("RemoveExistingProducts Action", ICE63); the rest of the install
# comes after it, so the earlier version is gone before any of its files or its
# entry are touched. InstallServices makes the entry only where none was there
# before the install: where one was, it is changed in place (PrepareEntry makes
# it again with all it held where the earlier version's removal deleted it).
q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1503 WHERE \`Action\` = 'RemoveExistingProducts'"
insert InstallExecuteSequence '`Action`, `Sequence`' "'InstallExecute', 1502"
q "UPDATE \`InstallExecuteSequence\` SET \`Condition\` = 'VersionNT AND NOT ORVENENTRY' WHERE \`Action\` = 'InstallServices'"

# Every earlier version is removed (its feature states migrated), each later one
# refused. Release 1.0.0 and anything before it sets ORVENFIELDED: its removal
# deletes the entry. Versions from the first one whose removal keeps the entry up
# to this one set WIX_UPGRADE_DETECTED. 1: migrate features; 2: detect only;
# 256: the lower bound included (a missing bound: every version below, or above).
# Written as a table file: an empty field is a null (no bound), which the SQL
# of msibuild cannot write into a key column.
upgrade_code='{5176C825-1913-4731-B211-CEA35FB5B797}'
{
  printf 'UpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\tRemove\tActionProperty\r\n'
  printf 's38\tS20\tS20\tS255\ti4\tS255\ts72\r\n'
  printf 'Upgrade\tUpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\r\n'
  printf '%s\t\t%s\t\t1\t\tORVENFIELDED\r\n' "$upgrade_code" "$first_in_place"
  [ "$version" = "$first_in_place" ] ||
    printf '%s\t%s\t%s\t\t257\t\tWIX_UPGRADE_DETECTED\r\n' "$upgrade_code" "$first_in_place" "$version"
  printf '%s\t%s\t\t\t2\t\tWIX_DOWNGRADE_DETECTED\r\n' "$upgrade_code" "$version"
} >"$files/Upgrade.idt"
(cd "$files" && msibuild "$output" -i Upgrade.idt)

# Properties that a deployment tool passes (or a transform sets), and every
# Upgrade row's action property (ICE61), reach the elevated part of a managed
# install only when they are secure. The entry as read goes into the script but
# not into the log: an administrator's values under its key may be private.
q "UPDATE \`Property\` SET \`Value\` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;ORVENFIELDED;INSTALLFOLDER;STARTTYPE;STARTSERVICE' WHERE \`Property\` = 'SecureCustomProperties'"
insert Property '`Property`, `Value`' "'MsiHiddenProperties', 'ORVENENTRYSTATE;PutBackEntry;PrepareEntry;StopStartedEntry;StartEntry;DeleteEntryNow;DeleteEntry'"

# wixl ignores the package's Id: the package code (revision number) set here,
# then the build time replaced by the commit's.
msibuild "$output" -s "ORVEN Modbus Gateway service $version" "ORVEN" "Intel;1033" "{$package_code}"
python3 "$here/msi_summary_time.py" "$output" "$stamp"
