#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time. New inputs go to a scratch corpus
# in the build folder; the seeds in the repository are only read. When the target
# fails, the input that made it fail is printed.
# Usage: run_fuzzer.sh FUZZER SEED-FOLDER WORK-FOLDER SECONDS
set -u
fuzzer=$1 seeds=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" 2>"$work/log"
rc=$?
# libFuzzer's own lines: the coverage reached and the statistics.
grep -E "^(Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss)|INFO: seed corpus" "$work/log"
if [ $rc -ne 0 ]; then
  tail -n 60 "$work/log"
  for input in "$work"/artifacts/*; do
    [ -f "$input" ] || continue
    echo "Failing input ($input, $(wc -c <"$input") bytes):"
    od -A d -c "$input" | head -n 40
    echo "Re-run: $fuzzer $input"
  done
fi
exit $rc
