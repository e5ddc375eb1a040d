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
cd "$top"
# The pure logic built natively with AddressSanitizer and UndefinedBehaviorSanitizer:
# its unit tests, then each fuzzer for about 20 s (tests/native).
cmake -S tests/native -B build/native -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure -j 2
# The release package: built, then its contents, checksum and version resource checked.
bash scripts/release.sh
python3 tests/release/check_release.py
