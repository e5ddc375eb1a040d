# Runs inside the guest: the 32-bit test entries (build/win32-tests) against the
# shipped program, each in a 64-bit Wine prefix where it runs under WOW64.
# $1 is the project folder. The host wrote the ctest arguments to
# build/guest/results/ctest-args; the results go back to the same folder.
top=$1
. "$top/scripts/guest/common.sh"
results="$guest_root/results"
export ORVEN_WINE=/usr/lib/wine/wine WINEDEBUG=-all WINEDLLPATH="$guest_wine_dll_path"
cd "$top/build/win32-tests" || exit 1
{
  echo "guest: $(uname -m) kernel $(uname -r), $(/usr/lib/wine/wine --version)"
  echo "guest: tested program: $(sha256sum "$top/out/win32/OrvenModbusGwSrv.exe")"
} >"$results/guest.log" 2>&1
t0=$(date +%s)
# shellcheck disable=SC2046
ctest --output-on-failure --no-tests=error $(grep -v '^#' "$results/ctest-args") >"$results/ctest.log" 2>&1
rc=$?
echo "guest: ctest took $(( $(date +%s) - t0 )) s" >>"$results/guest.log"
echo "$rc" >"$results/ctest.rc"
sync
