# Runs inside the guest once, when the image is built: makes the two Wine prefix
# templates the test entries copy. $1 is the project folder.
top=$1
. "$top/scripts/guest/common.sh"
# Through the 32-bit loader, as Debian's own wine command does: it hands the
# 32-bit DLL folder on to the 64-bit Wine it starts, which then fills syswow64.
# Run from 64-bit Wine directly, the prefix gets no usable 32-bit system.
export ORVEN_WINE=/usr/lib/wine/wine
# prepare ARCH ROOT: the template ROOT/.template for WINEARCH=ARCH.
prepare() {
  local t0
  t0=$(date +%s)
  # wineboot under emulation, on a loaded machine, takes minutes.
  if WINEARCH=$1 ORVEN_WINEBOOT_TIMEOUT=1500 bash "$top/scripts/prepare-wine.sh" "$2/.template"; then
    echo "orven-guest: wineboot ($1) took $(( $(date +%s) - t0 )) s"
    return 0
  fi
  cat "$2/.template.log"
  WINEPREFIX="$2/.template" /usr/lib/wine/wineserver -k
  return 1
}
system="$guest_wine_root/.template/drive_c/windows"
system32="$guest_wine_root32/.template/drive_c/windows"
# A 64-bit prefix with the 32-bit system beside it (what WOW64 needs), and a
# 32-bit prefix whose system32 is the 32-bit system, with no syswow64.
prepare win64 "$guest_wine_root" &&
  ls "$system/syswow64/kernel32.dll" "$system/syswow64/msvcrt.dll" "$system/syswow64/user32.dll" \
     "$system/syswow64/advapi32.dll" >/dev/null &&
  prepare win32 "$guest_wine_root32" &&
  ls "$system32/system32/kernel32.dll" "$system32/system32/advapi32.dll" >/dev/null &&
  [ ! -e "$system32/syswow64" ] &&
  echo "orven-guest: prepare ok"
