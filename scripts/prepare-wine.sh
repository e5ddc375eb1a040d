#!/usr/bin/env bash
# Makes a Wine prefix ready for the program and its tests: headless windows, no
# crash dialog. Usage: prepare-wine.sh PREFIX. The first prefix is built once as
# a template beside it (about 7 s); every further prefix is a copy of that template.
# Safe to run in parallel and idempotent. A prefix is ready when its .orven-ready
# names this script's own digest: a template made by an earlier version of the
# script is made again.
set -eu
prefix=$1
stamp=$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)
ready() { [ "$(cat "$1/.orven-ready" 2>/dev/null)" = "$stamp" ]; }
ready "$prefix" && exit 0
root=$(dirname "$prefix")
template="$root/.template"
mkdir -p "$root"
# scripts/wine.sh starts the loader (ORVEN_WINE: the emulated guest uses the 32-bit one).
wine="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wine.sh"
server=/usr/lib/wine/wineserver
(
  flock 9
  if ! ready "$template"; then
    rm -rf "$template"
    export WINEPREFIX="$template" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # Every step has the bound wineboot has: under emulation on a loaded machine
    # even starting reg.exe can take minutes. A failed step names itself and its
    # exit code in the log.
    step() {
      timeout "${ORVEN_WINEBOOT_TIMEOUT:-300}" "$@" </dev/null >>"$root/.template.log" 2>&1 && return 0
      local rc=$?
      echo "prepare-wine.sh: '$*' ended with exit code $rc" >>"$root/.template.log"
      return $rc
    }
    : >"$root/.template.log"
    step "$wine" wineboot -i
    step "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    step "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
    "$server" -k || true
    timeout 30 "$server" -w || true
    echo "$stamp" >"$template/.orven-ready"
  fi
  if [ "$prefix" != "$template" ] && ! ready "$prefix"; then
    rm -rf "$prefix"
    cp -a "$template" "$prefix"
  fi
) 9>"$root/.lock"
