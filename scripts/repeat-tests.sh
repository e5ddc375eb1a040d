#!/usr/bin/env bash
# Runs the Wine stage of the test command N times, as scripts/test.sh runs it
# (ctest -j ${ORVEN_TEST_JOBS:-6}, each entry once, no retries), or only the named
# entries, and prints per entry how many runs failed and the first failure's message.
# Usage: repeat-tests.sh N [ENTRY...]   (the build in build/win64 must exist:
# scripts/build.sh). Each run's ctest output stays in build/repeat/run-K.log and
# its JUnit report in build/repeat/run-K.xml. Exit code 1 when any run failed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ $# -lt 1 ] || ! [ "$1" -ge 1 ] 2>/dev/null; then
  echo "usage: $0 N [ENTRY...]" >&2
  exit 2
fi
runs=$1
shift
select=()
if [ $# -gt 0 ]; then
  names=$(IFS='|'; echo "$*")
  select=(-R "^($names)\$")
fi
bash scripts/prepare-wine.sh "$top/build/wine/.template"
out="$top/build/repeat"
rm -rf "$out"
mkdir -p "$out"
start=$(date +%s)
for k in $(seq 1 "$runs"); do
  t0=$(date +%s)
  if ctest --test-dir build/win64 --output-on-failure -j "${ORVEN_TEST_JOBS:-6}" --timeout 600 \
       "${select[@]}" --output-junit "$out/run-$k.xml" >"$out/run-$k.log" 2>&1; then
    verdict=passed
  else
    verdict=FAILED
  fi
  echo "run $k/$runs: $verdict in $(( $(date +%s) - t0 )) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "$runs runs in $(( $(date +%s) - start )) s"
python3 - "$out" "$runs" <<'EOF'
import sys, xml.etree.ElementTree as ET
folder, runs = sys.argv[1], int(sys.argv[2])
failed, first, seen = {}, {}, []
for k in range(1, runs + 1):
    try:
        root = ET.parse(f"{folder}/run-{k}.xml").getroot()
    except (OSError, ET.ParseError) as e:
        print(f"run {k}: no report ({e})")
        failed["(run without report)"] = failed.get("(run without report)", 0) + 1
        continue
    for case in root.iter("testcase"):
        name = case.get("name")
        if name not in seen:
            seen.append(name)
        if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
            failed[name] = failed.get(name, 0) + 1
            if name not in first:
                text = case.findtext("system-out") or ""
                lines = [l for l in text.splitlines()
                         if "Failure" in l or "[  FAILED" in l or "error" in l.lower()
                         or "Expected" in l or "Which is" in l or "Value of" in l or "Actual" in l]
                first[name] = (k, lines[:12] or text.splitlines()[-12:])
print(f"{'entry':40} failed runs (of {runs})")
for name in seen + [n for n in failed if n not in seen]:
    print(f"{name:40} {failed.get(name, 0)}")
for name, (k, lines) in first.items():
    print(f"\n--- {name}: first failure in run {k}")
    for l in lines:
        print("   ", l)
sys.exit(1 if failed else 0)
EOF
