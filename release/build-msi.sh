#!/usr/bin/env bash
# Builds the Windows Installer package from release/OrvenModbusGwSrv.wxs:
#   build-msi.sh PROGRAM README VERSION COMMIT-TIME COMMIT OUTPUT
# VERSION is major.minor.patch; COMMIT-TIME a Unix time; COMMIT any text naming
# the sources (the commit's hash). The product code follows the version alone (a
# second build of one version is the same product); the package code follows the
# version and the commit. With the files' times fixed by the caller, the same
# inputs give the same bytes: wixl's random package code and its build time in
# the summary information are replaced afterwards.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 6 ] || { echo "usage: build-msi.sh PROGRAM README VERSION COMMIT-TIME COMMIT OUTPUT" >&2; exit 2; }
program=$1 readme=$2 version=$3 stamp=$4 commit=$5 output=$6
guid() { python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID("5176C825-1913-4731-B211-CEA35FB5B797"), sys.argv[1])).upper())' "$1"; }
product_code=$(guid "product $version")
package_code=$(guid "package $version $commit")
case $output in /*) ;; *) output="$PWD/$output" ;; esac
rm -f "$output"
# wixl takes only relative source paths: the files go into a folder of their own
# (with their times, which the cabinet stores).
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
cp -p "$program" "$files/OrvenModbusGwSrv.exe"
cp -p "$readme" "$files/README.txt"
(cd "$files" && wixl -a x86 -D Version="$version" -D ProductCode="$product_code" -D PackageCode="$package_code" \
                   -D ProgramFile=OrvenModbusGwSrv.exe -D ReadmeFile=README.txt -o "$output" "$here/OrvenModbusGwSrv.wxs")
q() { msibuild "$output" -q "$1"; }
# wixl does not read the version resource: the program's File row gets the
# version of its resource, and no hash (Windows Installer keeps hashes for
# unversioned files only). Its file versioning rules compare versions: a release
# always carries a higher program version than the one it upgrades.
file_version=$(python3 "$here/pe_version.py" "$program")
q "UPDATE \`File\` SET \`Version\` = '$file_version', \`Language\` = '0' WHERE \`File\` = 'Program'"
q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = 'Program'"
# wixl 0.101 knows no component conditions nor the transitive attribute (64:
# the condition is weighed again on a repair). The take-over deletes a foreign
# entry on a first install only; the start on request, and after an upgrade or a
# repair of a service that starts automatically, never for a disabled one.
q "UPDATE \`Component\` SET \`Condition\` = 'NOT Installed', \`Attributes\` = 68 WHERE \`Component\` = 'TakeOver'"
q "UPDATE \`Component\` SET \`Condition\` = 'STARTTYPE<>\"disabled\" AND (STARTSERVICE=\"1\" OR ((Installed OR WIX_UPGRADE_DETECTED) AND STARTTYPE=\"auto\"))', \`Attributes\` = 68 WHERE \`Component\` = 'StartService'"
# The earlier version removed right after InstallInitialize: its removal and
# this install are one transaction, and any later failure (the custom action
# below, a start that fails, a cancel) rolls back to the earlier version,
# installed and configured as before. Removed first, the earlier version's files
# and entry cannot outlive it, whatever components it had.
q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1501 WHERE \`Action\` = 'RemoveExistingProducts'"
# The service's image path quoted, whatever InstallServices wrote: the
# ServiceInstall table has no column for the path, Windows Installer takes the
# key file's, and an unquoted path with blanks reads on Windows as a shorter
# program with arguments (C:\Program.exe first). The same call sets a start type
# other than the automatic one the entry is created with (OrvenStartOption; sc.exe
# leaves a delayed automatic start alone when no start= is given). sc.exe of the
# system folder (never the program itself), deferred and as LocalSystem, after
# InstallServices and before StartServices, whenever the program's component is
# installed (also on a repair or an upgrade); a failure fails the install and
# rolls it back. Type 3106: an executable in a folder (34), in the script (1024),
# not impersonated (2048). Before it, for a rollback, the start type the entry
# had (3426: also rollback only, 256, with its exit code ignored, 64): an entry
# the install created is deleted by the rollback anyway.
configure_target='"[SystemFolder]sc.exe" config OrvenModbusGateway binPath= "\"[INSTALLFOLDER]OrvenModbusGwSrv.exe\"" [OrvenStartOption]'
restore_target='"[SystemFolder]sc.exe" config OrvenModbusGateway start= [OrvenCurrentStartName]'
q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('ConfigureEntry', 3106, 'SystemFolder', '$configure_target')"
q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('RestoreStartType', 3426, 'SystemFolder', '$restore_target')"
q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('RestoreStartType', '\$Program=3 AND OrvenCurrentStartName', 5840)"
q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('ConfigureEntry', '\$Program=3', 5850)"
# Properties that a deployment tool passes (or a transform sets) reach the
# elevated part of a managed install only when they are secure.
msibuild "$output" -q "UPDATE \`Property\` SET \`Value\` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLFOLDER;STARTTYPE;STARTSERVICE' WHERE \`Property\` = 'SecureCustomProperties'"
# wixl ignores the package's Id: the package code (revision number) set here,
# then the build time replaced by the commit's.
msibuild "$output" -s "ORVEN Modbus Gateway service $version" "ORVEN" "Intel;1033" "{$package_code}"
python3 "$here/msi_summary_time.py" "$output" "$stamp"
