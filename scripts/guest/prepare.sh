# Runs inside the guest once, when the image is built: makes the Wine prefix
# template the test entries copy. $1 is the project folder.
top=$1
. "$top/scripts/guest/common.sh"
export WINEDLLPATH="$guest_wine_dll_path"
t0=$(date +%s)
# wineboot under emulation, on a loaded machine, takes minutes.
if ORVEN_WINEBOOT_TIMEOUT=1500 bash "$top/scripts/prepare-wine.sh" "$guest_wine_root/.template"; then
  echo "orven-guest: wineboot took $(( $(date +%s) - t0 )) s"
  # A 64-bit prefix with the 32-bit system beside it: what WOW64 needs.
  ls "$guest_wine_root/.template/drive_c/windows/syswow64/kernel32.dll" >/dev/null && echo "orven-guest: prepare ok"
else
  cat "$guest_wine_root/.template.log"
  WINEPREFIX="$guest_wine_root/.template" /usr/lib/wine/wineserver -k
fi
