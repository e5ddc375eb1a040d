#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest.
#
# WINEPREFIX names the prefix (ctest sets one per test so that tests which change
# machine-wide state never share one); a missing prefix is copied from the
# template that scripts/prepare-wine.sh makes. A persistent wineserver keeps
# installed services alive for the whole run, and is killed afterwards so that
# nothing of the test outlives it. Output goes to files first: Wine's background
# processes inherit and hold the pipes ctest would otherwise wait on.
set -u
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:=${ORVEN_WINE_ROOT:-$here/../build/wine}/default}"
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
timeout_s=${ORVEN_TEST_TIMEOUT:-900}
# scripts/wine.sh starts the loader (ORVEN_WINE: the emulated guest runs the 32-bit
# tests with the 32-bit one).
wine="$here/../scripts/wine.sh"
server=/usr/lib/wine/wineserver

# A prefix that is still there was left by a run that failed (kept for a look) or
# was cut off: its services, data folder and links are in whatever state that run
# left them. Every run starts from a fresh copy of the template instead.
"$server" -k >/dev/null 2>&1
"$server" -w >/dev/null 2>&1
if [ -d "$WINEPREFIX" ] && [ "$(basename "$WINEPREFIX")" != .template ]; then
  rm -rf "$WINEPREFIX"
fi
"$here/../scripts/prepare-wine.sh" "$WINEPREFIX" || exit 125

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$server" -p
# Where Wine's debug output lands (every process of the session writes there):
# tests that read the event-log entries Wine prints look it up by this name.
export ORVEN_WINE_ERROR_OUTPUT="$tmp/err"
timeout -k 10 "$timeout_s" "$wine" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
rc=$?
"$server" -k >/dev/null 2>&1
timeout 20 "$server" -w >/dev/null 2>&1
cat "$tmp/out"
grep -v -E 'rundll32\.exe|nodrv_CreateWindow|^$' "$tmp/err" >&2
# A prefix takes about 700 MB: keep it only where a failure may need a look
# (or when asked to), so a whole run does not fill the disk.
if [ $rc -eq 0 ] && [ -z "${ORVEN_KEEP_PREFIXES:-}" ] && [ -f "$WINEPREFIX/.orven-ready" ] &&
   [ "$(basename "$WINEPREFIX")" != .template ]; then
  rm -rf "$WINEPREFIX"
fi
exit $rc
