# Runs inside the emulated guest for scripts/one-machine.sh: the native runner of the
# 32-bit build runs the guest's entries one after another in one single prefix,
# twice: in a 64-bit prefix, as on 64-bit Windows under WOW64 (results in
# build/one-machine/win32/), then in a 32-bit prefix, as on 32-bit Windows
# (build/one-machine/win32/x86/). $1 is the project folder.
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
export ORVEN_WINE_ERROR_OUTPUT=/tmp/wine-stderr.txt
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# run ROOT RESULTS: the runner in one prefix made from ROOT's template.
run() {
  local results=$2 t0 rc
  mkdir -p "$results/logs"
  export WINEPREFIX="$1/one-machine"
  bash "$top/scripts/prepare-wine.sh" "$WINEPREFIX" || return 1
  /usr/lib/wine/wineserver -p
  t0=$(date +%s)
  # shellcheck disable=SC2046
  timeout -k 10 "${ORVEN_ONE_MACHINE_TIMEOUT:-2200}" bash "$top/scripts/wine.sh" \
    "$top/build/win32-tests/tests/orven_runner.exe" --guest --machine-changing \
    --logs "$(winpath "$results/logs")" --junit "$(winpath "$results/junit.xml")" $(cat "$out/runner-args") \
    </dev/null >/tmp/runner.txt 2>"$ORVEN_WINE_ERROR_OUTPUT"
  rc=$?
  /usr/lib/wine/wineserver -k
  echo "guest: the runner took $(( $(date +%s) - t0 )) s" >>/tmp/runner.txt
  cp /tmp/runner.txt "$results/runner.txt"
  tail -c 2000000 "$ORVEN_WINE_ERROR_OUTPUT" >"$results/wine-stderr.txt"
  echo "$rc" >"$results/runner.rc"
  sync
}
run "$guest_wine_root" "$out"
run "$guest_wine_root32" "$out/x86"
