# Runs inside the emulated guest for scripts/one-machine.sh: the native runner of the
# 32-bit build runs the guest's entries one after another in one single 64-bit
# prefix, as on 64-bit Windows under WOW64. $1 is the project folder; the results go
# to build/one-machine/win32/.
top=$1
. "$top/scripts/guest/common.sh"
out="$top/build/one-machine/win32"
# As in the guest stage (scripts/guest/run-tests.sh): the share is mounted again
# through the page cache, or Wine reads program sections short.
if [ "${2:-}" != remounted ]; then
  cp "$top/scripts/one-machine-guest.sh" /tmp/one-machine-guest.sh
  cd /
  exec sh /tmp/one-machine-guest.sh "$top" remounted
fi
umount "$top" &&
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose project "$top" || exit 1
export ORVEN_WINE=/usr/lib/wine/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
export WINEPREFIX="$guest_wine_root/one-machine"
bash "$top/scripts/prepare-wine.sh" "$WINEPREFIX" || exit 1
/usr/lib/wine/wineserver -p
export ORVEN_WINE_ERROR_OUTPUT=/tmp/wine-stderr.txt
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
t0=$(date +%s)
# shellcheck disable=SC2046
timeout -k 10 "${ORVEN_ONE_MACHINE_TIMEOUT:-2200}" bash "$top/scripts/wine.sh" \
  "$top/build/win32-tests/tests/orven_runner.exe" --guest \
  --logs "$(winpath "$out/logs")" --junit "$(winpath "$out/junit.xml")" $(cat "$out/runner-args") \
  </dev/null >/tmp/runner.txt 2>"$ORVEN_WINE_ERROR_OUTPUT"
rc=$?
/usr/lib/wine/wineserver -k
echo "guest: the runner took $(( $(date +%s) - t0 )) s" >>/tmp/runner.txt
cp /tmp/runner.txt "$out/runner.txt"
tail -c 2000000 "$ORVEN_WINE_ERROR_OUTPUT" >"$out/wine-stderr.txt"
echo "$rc" >"$out/runner.rc"
sync
