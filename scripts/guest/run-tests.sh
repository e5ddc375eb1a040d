# Runs inside the guest: the 32-bit test entries (build/win32-tests) against the
# shipped program, each in a Wine prefix of its own: under WOW64, then on a
# 32-bit system.
# $1 is the project folder. The host wrote the ctest arguments to
# build/guest/results/ctest-args; the results go back to the same folder.
top=$1
. "$top/scripts/guest/common.sh"
results="$guest_root/results"
# Wine reads each section of a program file with a single read: on the share as
# the guest's init mounted it (no cache) a read stops short at the transport's
# message size, and the rest of the section stays zero. Mount it again through
# the page cache, where a read returns all it asks for; this script runs on from
# a copy meanwhile, since the mount must be unused to be replaced. Nothing on the
# host changes the share while the guest runs.
if [ "${2:-}" != remounted ]; then
  cp "$top/scripts/guest/run-tests.sh" /tmp/run-tests.sh
  cd /
  exec sh /tmp/run-tests.sh "$top" remounted
fi
umount "$top" &&
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose project "$top" || exit 1
export ORVEN_WINE=/usr/lib/wine/wine WINEDEBUG=-all
cd "$top/build/win32-tests" || exit 1
{
  echo "guest: $(uname -m) kernel $(uname -r), $(/usr/lib/wine/wine --version)"
  echo "guest: tested program: $(sha256sum "$top/out/win32/OrvenModbusGwSrv.exe")"
} >"$results/guest.log" 2>&1
# Two passes over the same entries: in 64-bit prefixes, the 32-bit programs under
# WOW64 as on 64-bit Windows; then in 32-bit prefixes, as on 32-bit Windows. The
# test programs name $guest_wine_root for their prefixes: the second pass binds
# the 32-bit prefixes' folder over it. A pass's log and exit code go to
# ctest-ARCH.log and ctest-ARCH.rc; ctest.rc is 0 only when every pass passed.
# (results/passes, written by the host, may name only one of them.)
pass() {  # pass ARCH
  local t0 rc
  t0=$(date +%s)
  # shellcheck disable=SC2046
  ctest --output-on-failure --no-tests=error $(grep -v '^#' "$results/ctest-args") >"$results/ctest-$1.log" 2>&1
  rc=$?
  echo "guest: ctest ($1) took $(( $(date +%s) - t0 )) s" >>"$results/guest.log"
  echo "$rc" >"$results/ctest-$1.rc"
  sync
  return $rc
}
rc=0
for arch in $(cat "$results/passes" 2>/dev/null || echo win64 win32); do
  case $arch in
    win64) pass win64 || rc=1 ;;
    win32)
      if mount --bind "$guest_wine_root32" "$guest_wine_root"; then
        pass win32 || rc=1
        umount "$guest_wine_root"
      else
        echo "guest: cannot bind the 32-bit prefixes' folder" >>"$results/guest.log"
        rc=1
      fi ;;
  esac
done
echo "$rc" >"$results/ctest.rc"
sync
