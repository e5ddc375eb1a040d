# Runs inside the guest once, when the image is built: makes the Wine prefix
# template the test entries copy. $1 is the project folder.
top=$1
. "$top/scripts/guest/common.sh"
# Through the 32-bit loader, as Debian's own wine command does: it hands the
# 32-bit DLL folder on to the 64-bit Wine it starts, which then fills syswow64.
# Run from 64-bit Wine directly, the prefix gets no usable 32-bit system.
export ORVEN_WINE=/usr/lib/wine/wine WINEARCH=win64
t0=$(date +%s)
# wineboot under emulation, on a loaded machine, takes minutes.
if ORVEN_WINEBOOT_TIMEOUT=1500 bash "$top/scripts/prepare-wine.sh" "$guest_wine_root/.template"; then
  echo "orven-guest: wineboot took $(( $(date +%s) - t0 )) s"
  # A 64-bit prefix with the 32-bit system beside it: what WOW64 needs.
  wow="$guest_wine_root/.template/drive_c/windows/syswow64"
  ls "$wow/kernel32.dll" "$wow/msvcrt.dll" "$wow/user32.dll" "$wow/advapi32.dll" >/dev/null &&
    echo "orven-guest: prepare ok"
else
  cat "$guest_wine_root/.template.log"
  WINEPREFIX="$guest_wine_root/.template" /usr/lib/wine/wineserver -k
fi
