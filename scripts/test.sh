#!/usr/bin/env bash
# Builds both targets and runs every test: the Wine tests of the 64-bit build,
# the pure logic under the sanitizers and fuzzers, the release package's check,
# then the shipped 32-bit program's tests in the emulated guest
# (ORVEN_SKIP_GUEST=1 skips the guest for quick local runs; CI never sets it).
# Every stage runs even after one has failed, so one run shows every failure;
# the exit code is non-zero when any stage failed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh
bash scripts/prepare-wine.sh "$top/build/wine/.template"

failed=()
stage() {  # stage NAME COMMAND...
  echo "=== $1"
  if ! (cd "$top" && "${@:2}"); then
    failed+=("$1")
  fi
}
# (Inside a stage `set -e` does not hold: each step runs only after the one before it passed.)
native_tests() {
  cmake -S tests/native -B build/native -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null &&
    cmake --build build/native &&
    ctest --test-dir build/native --output-on-failure -j 2
}
release_check() {
  # Each check runs even when another failed: they do not depend on each other.
  bash scripts/release.sh || return 1
  local result=0
  python3 tests/release/check_release.py || result=1
  python3 tests/release/check_release_test.py || result=1
  python3 tests/release/check_imports.py || result=1
  python3 tests/release/check_imports.py out/win32/OrvenEntryActions.dll || result=1
  python3 tests/release/check_imports_test.py || result=1
  python3 tests/release/check_failure_classes.py out/win32/OrvenModbusGwSrv.exe i686-w64-mingw32-objdump --keep || result=1
  python3 tests/release/check_workflow.py || result=1
  bash tests/release/lint_workflow.sh || result=1
  bash tests/release/signing_test.sh || result=1
  bash tests/release/stamp_test.sh || result=1
  return $result
}

# Each entry runs once: no retries.
stage "Wine tests" ctest --test-dir build/win64 --output-on-failure -j "${ORVEN_TEST_JOBS:-6}" --timeout 600
# The pure logic built natively with AddressSanitizer and UndefinedBehaviorSanitizer:
# its unit tests, then each fuzzer for about 20 s (tests/native).
stage "sanitizers and fuzzers" native_tests
# The release: built, then the zip's and the installer package's contents, checksums,
# version and reproducibility checked, each table rule of the package seen to fail on a
# package broken that way, the shipped program's and the package's custom actions'
# imports against the functions Windows Vista has (and that check refusing a list with a newer name) and against
# the failure classes, the CI workflow parsed, its steps checked and linted (actionlint), and a release
# signed with a throwaway certificate, and a checkout Git cannot read refused.
stage "release package" release_check
if [ "${ORVEN_SKIP_GUEST:-}" != 1 ]; then
  stage "32-bit program in the emulated guest" bash scripts/guest/test.sh
fi

if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "All stages passed."
