#!/usr/bin/env bash
# Builds both targets and runs every test under 64-bit Wine, then the shipped
# 32-bit program's tests in the emulated guest (ORVEN_SKIP_GUEST=1 skips those).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh
bash scripts/prepare-wine.sh "$top/build/wine/.template"
cd build/win64
# An entry that fails is run once more in a fresh Wine session: on a heavily
# loaded machine Wine's desktop and window bookkeeping has been seen to lag
# (rarely) behind what the service tests expect. A real fault fails both runs,
# and the first failure's output stays in the log.
ctest --output-on-failure -j "${ORVEN_TEST_JOBS:-6}" --timeout 600 --repeat until-pass:2
cd "$top"
[ "${ORVEN_SKIP_GUEST:-}" = 1 ] || bash scripts/guest/test.sh
