#!/usr/bin/env bash
# Runs the test entries the way a Windows machine runs them: one after another on
# one machine, through the native runner (tests/runner), with nothing between the
# entries that puts the machine back. Usage: one-machine.sh [win64|win32]
#   win64  the 64-bit entries, all in one single Wine prefix (build/wine/one-machine)
#   win32  the 32-bit entries of the guest's list, in one boot of the emulated guest:
#          in one 64-bit prefix (32-bit programs under WOW64), then in one 32-bit
#          prefix (as on 32-bit Windows; results in build/one-machine/win32/x86/)
# Without an argument both. Further arguments go to the runner (--only NAME,NAME).
# Builds first. A prefix is a throwaway machine: the entries that change the machine's
# logon (--machine-changing) run too. Each entry's output and gtest report, the
# runner's own output, its JUnit file and summary stay in build/one-machine/<win64|win32>/.
# Exit code 0 only when every entry passed in every part run.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
part=${1:-both}
[ $# -gt 0 ] && shift
case $part in
  win64 | win32 | both) ;;
  *) echo "usage: $0 [win64|win32]" >&2; exit 2 ;;
esac
bash scripts/build.sh
server=/usr/lib/wine/wineserver
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

run_win64() {
  local out="$top/build/one-machine/win64" prefix="$top/build/wine/one-machine"
  rm -rf "$out"
  mkdir -p "$out/logs"
  bash scripts/prepare-wine.sh "$top/build/wine/.template"
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  # A prefix of an earlier run goes: the run starts on a machine as Windows would be.
  "$server" -k >/dev/null 2>&1 || true
  timeout 30 "$server" -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
  bash scripts/prepare-wine.sh "$prefix"
  # One session for the whole run: services live on from entry to entry, as on a
  # machine that does not reboot between them.
  "$server" -p
  # Wine prints every process's debug output (the event log's entries among it) on
  # the session's Unix error output: the tests that read it find it by this name.
  export ORVEN_WINE_ERROR_OUTPUT="$out/wine-stderr.txt"
  echo "=== the 64-bit entries in one Wine prefix ($prefix)"
  : >"$out/runner.txt"
  timeout -k 10 "${ORVEN_ONE_MACHINE_TIMEOUT:-7200}" scripts/wine.sh build/win64/tests/orven_runner.exe \
    --machine-changing --logs "$(winpath "$out/logs")" --junit "$(winpath "$out/junit.xml")" "$@" \
    </dev/null >"$out/runner.txt" 2>"$ORVEN_WINE_ERROR_OUTPUT" &
  local pid=$!
  tail -n +1 -f --pid=$pid "$out/runner.txt"
  local rc=0
  wait $pid || rc=$?
  "$server" -k >/dev/null 2>&1 || true
  timeout 30 "$server" -w >/dev/null 2>&1 || true
  # The prefix stays for a look after a failure (about 700 MB).
  [ $rc -eq 0 ] && rm -rf "$prefix"
  [ $rc -eq 124 ] && echo "one-machine: the run did not finish within ${ORVEN_ONE_MACHINE_TIMEOUT:-7200} s"
  return $rc
}

run_win32() {
  . scripts/guest/common.sh
  local out="$top/build/one-machine/win32"
  local dir
  dir=$(bash scripts/guest/build-image.sh)
  # The 32-bit test programs, built as the guest stage builds them.
  if [ ! -f build/win32-tests/CMakeCache.txt ]; then
    cmake -S . -B build/win32-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake -DORVEN_TESTS=ON \
          -DORVEN_WINE_ROOT="$guest_wine_root" \
          -DCMAKE_CROSSCOMPILING_EMULATOR="$top/cmake/wine-run.sh" >/dev/null
  fi
  cmake --build build/win32-tests -j2 >build/win32-tests.log 2>&1 || {
    tail -n 60 build/win32-tests.log
    return 1
  }
  rm -rf "$out"
  mkdir -p "$out/logs"
  printf '%s\n' "$@" >"$out/runner-args"
  echo "=== the 32-bit entries in one boot of the emulated guest: one 64-bit prefix (WOW64), then one 32-bit prefix"
  local boot=0 rc=0 results
  guest_boot "$dir" scripts/one-machine-guest.sh "$out/console.log" "${ORVEN_GUEST_TIMEOUT:-4800}" -snapshot || boot=$?
  for results in "$out" "$out/x86"; do
    [ "$results" = "$out" ] && echo "--- under WOW64" || echo "--- on a 32-bit system"
    cat "$results/runner.txt" 2>/dev/null || true
    if [ ! -f "$results/runner.rc" ]; then
      [ "$boot" = 124 ] && echo "one-machine: the guest did not finish within ${ORVEN_GUEST_TIMEOUT:-4800} s"
      echo "one-machine: no result came back from the guest; its console:"
      tail -n 80 "$out/console.log"
      rc=1
    elif [ "$(cat "$results/runner.rc")" != 0 ]; then
      rc=1
    fi
  done
  return $rc
}

rc=0
if [ "$part" != win32 ]; then run_win64 "$@" || rc=1; fi
if [ "$part" != win64 ]; then run_win32 "$@" || rc=1; fi
[ $rc -eq 0 ] && echo "one-machine: every entry passed" || echo "one-machine: FAILED"
exit $rc
