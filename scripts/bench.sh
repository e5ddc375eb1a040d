#!/usr/bin/env bash
# Benchmark: builds, then measures the service under 64-bit Wine in a prefix of its
# own (build/wine/bench) and prints a table; the figures also go to
# build/bench/bench-<UTC time>.json (and build/bench/latest.json) for comparing
# two runs. Not part of the test command. Its measured time is in docs/reliability.md.
#   ROUNDS=N (at least 9, default 11): runs per figure
#   ORVEN_BENCH_COST_SECONDS (default 60): how long the host cost is measured
# bash scripts/bench.sh --compare OLD.json NEW.json prints two runs' medians side by side.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--compare" ]; then
  exec python3 - "$2" "$3" <<'PY'
import json, sys
old, new = (json.load(open(p)) for p in sys.argv[1:3])
print(f"{'figure':40} {'old':>10} {'new':>10} {'new/old':>8}  unit   ({old['taken']} -> {new['taken']})")
before = {f['name']: f for f in old['figures']}
for f in new['figures']:
    o = before.get(f['name'])
    ratio = f"{f['median'] / o['median']:.2f}" if o and o['median'] else ''
    print(f"{f['name']:40} {o['median'] if o else float('nan'):10.2f} {f['median']:10.2f} {ratio:>8}  {f['unit']}")
PY
fi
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
