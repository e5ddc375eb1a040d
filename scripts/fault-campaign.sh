#!/usr/bin/env bash
# The fault campaign and the schedule campaign, under Wine's service control
# manager with the 64-bit test build's fault injector (tests/faults/) and the
# stand-in gateway.
#
#   scripts/fault-campaign.sh [--schedules] [--list] [SCENARIO...]   (all scenarios without arguments)
#
# The fault campaign fails every call the program makes to a Windows function
# that can fail, once for each distinct call stack (the chain of return addresses
# in the program's image) the scenarios reach. --schedules runs the schedule
# campaign instead: the service process's service thread, control handlers and
# main thread held at each call stack they reach, before the call, after it, or
# before it and then failing it, while one event is delivered (a stop, shutdown
# or interrogate control, the console's shutdown or log-off event, the gateway's
# end with 0, 985, 986, 987 or a crash), then let go.
#
# Each scenario is first recorded ORVEN_FAULT_RECORDINGS times (5). Then one run
# per plan (tests/faults/campaign.py) is judged by tests/faults/campaign.cpp's
# rules, in ORVEN_FAULT_JOBS Wine prefixes side by side (4). A run whose planned
# stack is met must have its failure (or hold) injected there; one that never
# meets it (a race took another road) is counted as not reached, and breaks
# only with ORVEN_FAULT_STRICT=1 (the test command's slices) where every
# recording met the stack. A stack (and event) already run in an earlier
# scenario is not run again.
#
# ORVEN_FAULT_FUNCTIONS, ORVEN_FAULT_STACKS and ORVEN_FAULT_EVENTS (regular
# expressions) and ORVEN_FAULT_LIMIT=N select a slice (campaign.py says how). The
# table of every run goes to build/fault-campaign/table.tsv (the schedules':
# build/schedule-campaign/); its last lines are "stacks N, failed|held F, runs M,
# broken K" and the time. Exit code 0 when nothing broke.
set -u
# The whole script is one function, read before any of it runs: a campaign keeps
# running as it began while the file is edited.
main() {
  top=$(cd "$(dirname "$0")/.." && pwd)
  cd "$top"
  kind=faults
  if [ "${1:-}" = --schedules ]; then
    kind=schedules
    shift
  fi
  faults_all="install remove start stop service relaunch logoff shutdown clean-end terminate gateway-crash crash"
  # The schedules hold the service process: the scenarios in which it runs.
  schedules_all="service relaunch logoff shutdown clean-end terminate gateway-crash"
  if [ $kind = faults ]; then all=$faults_all; else all=$schedules_all; fi
  if [ "${1:-}" = --list ]; then
    printf '%s\n' $all
    exit 0
  fi
  scenarios=${*:-$all}
  for scenario in $scenarios; do
    case " $all " in *" $scenario "*) ;; *) echo "fault-campaign: no $kind scenario '$scenario' (--list names them)" >&2; exit 2;; esac
  done
  if [ -z "${ORVEN_FAULT_NO_BUILD:-}" ]; then
    mkdir -p build
    bash scripts/build.sh >build/fault-campaign-build.log 2>&1 || { cat build/fault-campaign-build.log; exit 1; }
  fi
  # ORVEN_FAULT_OUT: another folder for the table and the Wine prefixes (the test
  # command's slices keep the whole campaigns' tables).
  if [ $kind = faults ]; then out=${ORVEN_FAULT_OUT:-$top/build/fault-campaign}; else out=${ORVEN_FAULT_OUT:-$top/build/schedule-campaign}; fi
  jobs=${ORVEN_FAULT_JOBS:-4}
  recordings=${ORVEN_FAULT_RECORDINGS:-5}
  winpath() { echo "Z:$1" | tr / '\\'; }
  rm -rf "$out"
  mkdir -p "$out/programs"
  # The campaign works on copies: a build meanwhile changes nothing under it.
  # ORVEN_FAULT_PROGRAMS: a folder with the two programs of an earlier build.
  programs=${ORVEN_FAULT_PROGRAMS:-build/win64/faults}
  cp "$programs/fault_campaign.exe" "$programs/OrvenModbusGwSrv-faults.exe" "$out/programs/" || exit 1
  driver="$out/programs/fault_campaign.exe"
  program="$out/programs/OrvenModbusGwSrv-faults.exe"
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  server=/usr/lib/wine/wineserver
  prefix() { echo "$top/build/wine/$(basename "$out")-$1"; }
  # One prefix, and its persistent server, for each job.
  for job in $(seq "$jobs"); do
    export WINEPREFIX=$(prefix "$job")
    "$server" -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    bash scripts/prepare-wine.sh "$WINEPREFIX" || exit 1
    "$server" -p
  done
  stop_servers() {
    for job in $(seq "$jobs"); do WINEPREFIX=$(prefix "$job") "$server" -k >/dev/null 2>&1; done
  }
  trap stop_servers EXIT
  # The driver under Wine in the job's prefix, bounded; its output to files (Wine's
  # background processes would hold a pipe open).
  drive() {  # job log-file driver-arguments...
    local job=$1 log=$2
    shift 2
    WINEPREFIX=$(prefix "$job") timeout -k 10 "${ORVEN_FAULT_TIMEOUT:-10800}" bash scripts/wine.sh "$driver" "$@" \
      </dev/null >"$log" 2>"$log.err"
  }
  started=$(date +%s)
  echo "== recording $scenarios, $recordings times each, in $jobs prefixes"
  tasks=()
  for scenario in $scenarios; do
    for index in $(seq "$recordings"); do tasks+=("$scenario $index"); done
  done
  for job in $(seq "$jobs"); do
    (
      for ((i = job - 1; i < ${#tasks[@]}; i += jobs)); do
        set -- ${tasks[$i]}
        drive "$job" "$out/record-$1-$2.log" record "$1" "$(winpath "$program")" "$(winpath "$out")" "$2" ||
          cat "$out/record-$1-$2.log"
      done
    ) &
  done
  wait
  earlier=()
  for scenario in $scenarios; do
    python3 tests/faults/campaign.py plans $kind x86_64-w64-mingw32-nm "$program" "$out" "$scenario" "${earlier[@]}"
    earlier+=("$out/plans-$scenario.txt")
  done
  python3 tests/faults/campaign.py shard "$out" "$jobs" $scenarios
  echo "== $(cat "$out"/plans-*.txt | wc -l) runs in $jobs prefixes"
  for job in $(seq "$jobs"); do
    drive "$job" "$out/runs-$job.log" run "$(winpath "$program")" "$(winpath "$out")" \
      "$(winpath "$out/shard-$job.txt")" "$(winpath "$out/runs-$job.tsv")" ${ORVEN_FAULT_STRICT:+strict} &
  done
  wait
  grep -h ': broken' "$out"/runs-*.log
  python3 tests/faults/campaign.py table "$out" $kind $scenarios | tee "$out/summary.txt"
  echo "$(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s, $jobs prefixes side by side" | tee -a "$out/summary.txt"
  stop_servers
  for job in $(seq "$jobs"); do WINEPREFIX=$(prefix "$job") timeout 20 "$server" -w >/dev/null 2>&1; done
  tail -n 2 "$out/summary.txt" | head -n 1 | grep -q ', broken 0$' || exit 1
  # A prefix takes about 700 MB: kept only where a run broke (or when asked to).
  [ -n "${ORVEN_KEEP_PREFIXES:-}" ] || for job in $(seq "$jobs"); do rm -rf "$(prefix "$job")"; done
}
main "$@"
