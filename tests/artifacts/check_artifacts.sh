#!/usr/bin/env bash
# Checks the built program files: machine type and imported DLLs.
set -u
out=$1
allowed='^(KERNEL32|ADVAPI32|USER32|SHELL32|GDI32|WS2_32|WININET|WINHTTP|OLE32|OLEAUT32|COMCTL32|PSAPI|MSVCRT|CRYPT32|VERSION|SHLWAPI|IPHLPAPI|DBGHELP|api-ms-win-crt-[a-z0-9-]+)\.dll$'
fail=0
check() {  # file objdump-format
  local file=$1 format=$2 objdump=$3
  if [ ! -f "$file" ]; then echo "missing: $file"; fail=1; return; fi
  if ! "$objdump" -f "$file" | grep -q "file format $format"; then
    echo "$file: not $format"; fail=1
  fi
  while read -r dll; do
    if ! echo "$dll" | grep -qiE "$allowed"; then echo "$file imports $dll"; fail=1; fi
  done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
}
for exe in OrvenModbusGwSrv.exe OrvenModbusGw.exe; do
  [ "$exe" = OrvenModbusGw.exe ] && [ ! -f "$out/win32/$exe" ] && continue
  check "$out/win32/$exe" pei-i386 i686-w64-mingw32-objdump
  check "$out/win64/$exe" pei-x86-64 x86_64-w64-mingw32-objdump
done
exit $fail
