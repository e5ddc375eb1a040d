#!/usr/bin/env bash
# Builds both targets: out/win32 (the shipped 32-bit program) and out/win64
# (the same code for 64-bit Wine, with the tests).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake -S . -B build/win32 -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake -DORVEN_TESTS=OFF >/dev/null
cmake --build build/win32
cmake -S . -B build/win64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64.cmake -DORVEN_TESTS=ON >/dev/null
cmake --build build/win64
