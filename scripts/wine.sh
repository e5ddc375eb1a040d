#!/usr/bin/env bash
# Runs Wine's loader (ORVEN_WINE, else the 64-bit one) with the Linux address
# layout fixed; every Windows process it starts inherits that.
#
# Why: this loader has no preloader. It is an ordinary program linked at
# 0x7d000000, and with randomization on the kernel starts its Unix heap anywhere
# in the gigabyte above it. About one process start in 8000 that heap covers
# 0x7ffe0000, where every Windows process must map its shared user data page: the
# new process ends before its first instruction ("failed to map the shared user
# data: c0000018" on the err channel) and the CreateProcess that started it fails
# with 1359. With the layout fixed the heap starts just above the loader, 48 MB
# clear of that page. Where the kernel refuses to fix the layout (some container
# profiles forbid the call), Wine runs as it would anyway, and ORVEN_WINE_LAYOUT
# says so to the tests.
wine=${ORVEN_WINE:-/usr/lib/wine/wine64}
if setarch "$(uname -m)" -R true 2>/dev/null; then
  export ORVEN_WINE_LAYOUT=fixed
  exec setarch "$(uname -m)" -R "$wine" "$@"
fi
export ORVEN_WINE_LAYOUT=random
exec "$wine" "$@"
