# Runs inside the guest once, when the image is built: makes the Wine prefix
# template the test entries copy. $1 is the project folder.
top=$1
. "$top/scripts/guest/common.sh"
t0=$(date +%s)
if bash "$top/scripts/prepare-wine.sh" "$guest_wine_root/.template"; then
  echo "orven-guest: wineboot took $(( $(date +%s) - t0 )) s"
  ls "$guest_wine_root/.template/drive_c/windows/syswow64/kernel32.dll" >/dev/null && echo "orven-guest: prepare ok"
else
  cat "$guest_wine_root/.template.log"
fi
