#!/usr/bin/env bash
# Builds both targets and runs every test under 64-bit Wine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh
bash scripts/prepare-wine.sh "$top/build/wine/.template"
cd build/win64
# Each entry runs once: no retries.
ctest --output-on-failure -j "${ORVEN_TEST_JOBS:-6}" --timeout 600
