#!/usr/bin/env bash
# Builds both targets: out/win32 (the shipped 32-bit program) and out/win64
# (the same code for 64-bit Wine, with the tests); with the argument win32, only
# the first.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
configure() {  # build-folder toolchain tests
  # The toolchain is fixed by the first configure; later runs only refresh.
  if [ -f "build/$1/CMakeCache.txt" ]; then
    cmake -S . -B "build/$1" >/dev/null
  else
    cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="cmake/$2" -DORVEN_TESTS="$3" >/dev/null
  fi
}
configure win32 toolchain-i686.cmake OFF
cmake --build build/win32
# "build.sh win32": the shipped program only (the release script's build).
[ "${1:-}" = win32 ] && exit 0
configure win64 toolchain-x86_64.cmake ON
cmake --build build/win64
