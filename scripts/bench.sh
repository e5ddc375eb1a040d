#!/usr/bin/env bash
# Benchmark: builds, then measures the service under 64-bit Wine in a prefix of its
# own (build/wine/bench) and prints a table; the figures also go to
# build/bench/bench-<UTC time>.json (and build/bench/latest.json) for comparing
# two runs. Not part of the test command. About 5 to 10 minutes.
#   ROUNDS=N (at least 9, default 11): runs per figure
#   ORVEN_BENCH_COST_SECONDS (default 60): how long the host cost is measured
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh
bash scripts/prepare-wine.sh "$top/build/wine/.template"
mkdir -p build/bench
stamp=$(date -u +%Y%m%dT%H%M%SZ)
json="$top/build/bench/bench-$stamp.json"
winjson="Z:$(echo "$json" | tr / '\\')"
export WINEPREFIX="$top/build/wine/bench"
export ORVEN_TEST_TIMEOUT=1800
rm -rf "$WINEPREFIX"
status=0
bash cmake/wine-run.sh "$top/build/win64/tests/orven_bench.exe" "$winjson" "${ROUNDS:-11}" || status=$?
rm -rf "$WINEPREFIX"
if [ -f "$json" ]; then
  cp "$json" build/bench/latest.json
  echo "figures written to build/bench/bench-$stamp.json"
fi
exit $status
