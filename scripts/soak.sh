#!/usr/bin/env bash
# Reliability suite, long version: builds, then runs the reliability scenarios
# under 64-bit Wine with their full counts (500 relaunches, 200 start/stop
# cycles), each group in a Wine prefix of its own. Not part of the test command;
# the test command runs the same scenarios with small counts. Its measured
# time is in docs/reliability.md.
#   ORVEN_SOAK_RELAUNCHES (default 500), ORVEN_STORM_CYCLES (default 200)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh
bash scripts/prepare-wine.sh "$top/build/wine/.template"
export ORVEN_SOAK_RELAUNCHES=${ORVEN_SOAK_RELAUNCHES:-500}
export ORVEN_STORM_CYCLES=${ORVEN_STORM_CYCLES:-200}
export ORVEN_TEST_TIMEOUT=3600
status=0
for group in "Soak.*" "Gateway/Hang.*" "Faults.*:Gateway/InProcessFault.*" "Storm.*"; do
  name=soak-$(echo "$group" | tr -cd 'A-Za-z')
  export WINEPREFIX="$top/build/wine/$name"
  rm -rf "$WINEPREFIX"
  echo "== $group"
  bash cmake/wine-run.sh "$top/build/win64/tests/reliability_tests.exe" --gtest_filter="$group" || status=1
  rm -rf "$WINEPREFIX"
done
[ $status -eq 0 ] && echo "soak: all scenarios passed" || echo "soak: some scenario failed"
exit $status
