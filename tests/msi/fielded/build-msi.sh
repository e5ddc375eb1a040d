#!/usr/bin/env bash
# The package as release 1.0.0 shipped it, kept so that the package tests upgrade
# from it as machines in the field will: one program component per start type
# (the same file in three components), the entry deleted at every install, the
# earlier version removed before InstallInitialize. Builds it from the
# OrvenModbusGwSrv.wxs beside this script:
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
# wixl 0.101 knows no component conditions: STARTTYPE picks the one component
# whose ServiceInstall row has that start type. On removal and repair Windows
# Installer keeps the components that were installed.
for pair in auto:ProgramAuto manual:ProgramManual disabled:ProgramDisabled; do
  msibuild "$output" -q "UPDATE \`Component\` SET \`Condition\` = 'STARTTYPE=\"${pair%%:*}\"' WHERE \`Component\` = '${pair#*:}'"
done
# Started when asked, and after an upgrade of a service that starts automatically.
msibuild "$output" -q "UPDATE \`Component\` SET \`Condition\` = 'STARTSERVICE=\"1\" OR (WIX_UPGRADE_DETECTED AND STARTTYPE=\"auto\")' WHERE \`Component\` = 'StartService'"
# The service's image path quoted, whatever InstallServices wrote: the
# ServiceInstall table has no column for the path, Windows Installer takes the
# key file's, and an unquoted path with blanks reads on Windows as a shorter
# program with arguments (C:\Program.exe first). sc.exe of the system folder (never
# the program itself), deferred and as LocalSystem, after InstallServices and
# before StartServices, whenever the program's component is installed (also on a
# repair or an upgrade); a failure fails the install. Type 3106: an executable
# in a folder (34), in the script (1024), not impersonated (2048).
quote_target='"[SystemFolder]sc.exe" config OrvenModbusGateway binPath= "\"[INSTALLFOLDER]OrvenModbusGwSrv.exe\""'
msibuild "$output" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('QuoteImagePath', 3106, 'SystemFolder', '$quote_target')"
msibuild "$output" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('QuoteImagePath', '\$ProgramAuto=3 OR \$ProgramManual=3 OR \$ProgramDisabled=3', 5850)"
# Properties that a deployment tool passes (or a transform sets) reach the
# elevated part of a managed install only when they are secure.
msibuild "$output" -q "UPDATE \`Property\` SET \`Value\` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLFOLDER;STARTTYPE;STARTSERVICE' WHERE \`Property\` = 'SecureCustomProperties'"
# wixl ignores the package's Id: the package code (revision number) set here,
# then the build time replaced by the commit's.
msibuild "$output" -s "ORVEN Modbus Gateway service host $version" "ORVEN" "Intel;1033" "{$package_code}"
python3 "$here/../../../release/msi_summary_time.py" "$output" "$stamp"
