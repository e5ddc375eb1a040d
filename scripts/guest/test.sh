#!/usr/bin/env bash
# Runs the shipped 32-bit program's tests in the emulated guest: builds (or
# reuses) the guest image, builds the 32-bit test programs (build/win32-tests),
# boots the guest with the project folder shared and runs the chosen ctest
# entries there against out/win32/OrvenModbusGwSrv.exe, twice: in 64-bit prefixes
# under WOW64 (as on 64-bit Windows), then in 32-bit prefixes (as on 32-bit
# Windows). Prints the results with the SHA-256 of the tested program file; exits
# non-zero when an entry fails in either pass or the guest does not finish.
# Extra arguments go to ctest in the guest (for example -R user_shell).
# ORVEN_GUEST_PASSES: the passes to run (default "win64 win32").
# ORVEN_GUEST_TIMEOUT: seconds for the whole guest run (default 3600).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/guest/common.sh
for p in qemu-system-x86 mmdebstrap e2fsprogs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || {
    bash scripts/setup.sh
    break
  }
done

t0=$(date +%s)
dir=$(bash scripts/guest/build-image.sh)
t_image=$(( $(date +%s) - t0 ))
rm -rf "$guest_root"/*.building  # left by an interrupted image build

# The shipped files in out/win32, up to date, and the 32-bit test programs that
# drive them; the tests' prefixes live on the guest's own disk.
if [ -f build/win32/build.ninja ]; then
  cmake --build build/win32 >build/win32-tests.log 2>&1 || { tail -n 60 build/win32-tests.log; exit 1; }
else
  bash scripts/build.sh
fi
if [ ! -f build/win32-tests/CMakeCache.txt ]; then
  cmake -S . -B build/win32-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake -DORVEN_TESTS=ON \
        -DORVEN_WINE_ROOT="$guest_wine_root" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$top/cmake/wine-run.sh" >/dev/null
fi
cmake --build build/win32-tests -j2 >build/win32-tests.log 2>&1 || {
  tail -n 60 build/win32-tests.log
  echo "guest: building the 32-bit tests failed" >&2
  exit 1
}

results="$guest_root/results"
rm -rf "$results"
mkdir -p "$results"
if [ $# -gt 0 ]; then
  echo "$*" >"$results/ctest-args"
else
  cat scripts/guest/entries >"$results/ctest-args"
fi
passes=${ORVEN_GUEST_PASSES:-win64 win32}
echo "$passes" >"$results/passes"
program="out/win32/OrvenModbusGwSrv.exe"
sha=$(sha256sum "$program" | cut -d' ' -f1)

echo "guest: booting (image $(basename "$dir"), ready after ${t_image} s) ..."
t1=$(date +%s)
# -snapshot: the run's writes go to a temporary overlay, the cached image stays as built.
guest_boot "$dir" scripts/guest/run-tests.sh "$results/console.log" "${ORVEN_GUEST_TIMEOUT:-3600}" -snapshot && boot=0 || boot=$?
t_run=$(( $(date +%s) - t1 ))

cat "$results/guest.log" 2>/dev/null || true
for arch in $passes; do
  case $arch in
    win64) echo "guest: --- under WOW64 (64-bit prefixes)" ;;
    win32) echo "guest: --- on a 32-bit system (32-bit prefixes)" ;;
  esac
  cat "$results/ctest-$arch.log" 2>/dev/null || echo "guest: no results of this pass"
done
echo "guest: image ${t_image} s, boot and tests ${t_run} s"
echo "guest: tested $program (32-bit; passes: $passes), SHA-256 $sha"
if [ ! -f "$results/ctest.rc" ]; then
  [ "$boot" = 124 ] && echo "guest: the guest did not finish within ${ORVEN_GUEST_TIMEOUT:-3600} s"
  echo "guest: no test results came back; the guest's console:"
  tail -n 80 "$results/console.log"
  exit 1
fi
rc=$(cat "$results/ctest.rc")
if [ "$rc" != 0 ]; then
  for arch in $passes; do
    echo "guest: pass $arch: ctest exit $(cat "$results/ctest-$arch.rc" 2>/dev/null || echo "none (not run)")"
  done
  echo "guest: the 32-bit tests FAILED"
  exit 1
fi
echo "guest: the 32-bit tests passed"
