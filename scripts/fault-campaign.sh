#!/usr/bin/env bash
# The fault campaign: every call the program makes to a Windows function that can
# fail is made to fail, one call site and occurrence at a time, in real scenarios
# under Wine's service control manager (the 64-bit test build with the fault
# injector, tests/faults/). For each scenario a first run records the call sites it
# reaches; then one run per site and occurrence class (the first call, the second)
# fails that call, and each run is judged by tests/faults/campaign.cpp's rules. A
# site and class already run in an earlier scenario (the start-up's, the service
# process's) is not run again.
#
#   scripts/fault-campaign.sh [--list] [SCENARIO...]     (all scenarios without arguments)
#
# ORVEN_FAULT_LIMIT=N runs at most N faults per scenario, ORVEN_FAULT_FUNCTIONS=REGEX
# only the sites of the functions it matches (a slice). The table of
# every run goes to build/fault-campaign/table.tsv; the last line is
# "sites N, runs M, broken K". Exit code 0 when nothing broke.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
all="install remove start stop service relaunch logoff shutdown crash"
if [ "${1:-}" = --list ]; then
  printf '%s\n' $all
  exit 0
fi
scenarios=${*:-$all}
for scenario in $scenarios; do
  case " $all " in *" $scenario "*) ;; *) echo "fault-campaign: no scenario '$scenario' (--list names them)" >&2; exit 2;; esac
done
if [ -z "${ORVEN_FAULT_NO_BUILD:-}" ]; then
  mkdir -p build
  bash scripts/build.sh >build/fault-campaign-build.log 2>&1 || { cat build/fault-campaign-build.log; exit 1; }
fi
# ORVEN_FAULT_OUT: another folder for the table and the Wine prefix (the test
# command's slice keeps the whole campaign's table).
out=${ORVEN_FAULT_OUT:-$top/build/fault-campaign}
winpath() { echo "Z:$1" | tr / '\\'; }
rm -rf "$out"
mkdir -p "$out/programs"
# The campaign works on copies: a build meanwhile changes nothing under it.
cp build/win64/faults/fault_campaign.exe build/win64/faults/OrvenModbusGwSrv-faults.exe "$out/programs/" || exit 1
driver="$out/programs/fault_campaign.exe"
program="$out/programs/OrvenModbusGwSrv-faults.exe"
export WINEPREFIX="$top/build/wine/$(basename "$out")"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server=/usr/lib/wine/wineserver
"$server" -k >/dev/null 2>&1
rm -rf "$WINEPREFIX"
bash scripts/prepare-wine.sh "$WINEPREFIX" || exit 1
"$server" -p
trap '"$server" -k >/dev/null 2>&1' EXIT
# The driver under Wine, bounded; its output to files (Wine's background
# processes would hold a pipe open).
drive() {  # log-file driver-arguments...
  local log=$1
  shift
  timeout -k 10 "${ORVEN_FAULT_TIMEOUT:-7200}" bash scripts/wine.sh "$driver" "$@" </dev/null >"$log" 2>"$log.err"
}
earlier=""
for scenario in $scenarios; do
  echo "== $scenario: recording the call sites"
  if ! drive "$out/record-$scenario.log" record "$scenario" "$(winpath "$program")" "$(winpath "$out")"; then
    cat "$out/record-$scenario.log"
  fi
  [ -f "$out/record-$scenario.txt" ] || { echo "fault-campaign: $scenario recorded nothing"; continue; }
  python3 tests/faults/campaign.py plans x86_64-w64-mingw32-nm "$program" "$out/record-$scenario.txt" \
    "$out/sites-$scenario.tsv" "$out/plans-$scenario.txt" "${ORVEN_FAULT_LIMIT:-0}" $earlier
  earlier="$earlier $out/plans-$scenario.txt"
  drive "$out/runs-$scenario.log" run "$scenario" "$(winpath "$program")" "$(winpath "$out")" \
    "$(winpath "$out/plans-$scenario.txt")"
  grep broken "$out/runs-$scenario.log"
done
python3 tests/faults/campaign.py table "$out" $scenarios | tee "$out/summary.txt"
"$server" -k >/dev/null 2>&1
timeout 20 "$server" -w >/dev/null 2>&1
tail -n 1 "$out/summary.txt" | grep -q ', broken 0$' || exit 1
# A prefix takes about 700 MB: kept only where a run broke (or when asked to).
[ -n "${ORVEN_KEEP_PREFIXES:-}" ] || rm -rf "$WINEPREFIX"
