#!/usr/bin/env bash
# The program's main job, shown under 64-bit Wine: the service host installs
# itself, starts, launches the (stand-in) gateway, relaunches it when asked,
# stops and uninstalls, while the debug log and the service status show it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh >/dev/null
prefix="$top/build/wine/demo"
bash scripts/prepare-wine.sh "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine="$top/scripts/wine.sh"
server=/usr/lib/wine/wineserver

# Services live as long as the prefix's wineserver: keep it up for the demo.
"$server" -k 2>/dev/null || true
"$server" -w 2>/dev/null || true
"$server" -p
cleanup() { "$server" -k 2>/dev/null || true; }
trap cleanup EXIT

# Runs a Windows program, printing its output once it has ended (Wine's
# background processes would hold a pipe open).
win() {
  local out
  out=$(mktemp)
  timeout 120 "$wine" "$@" </dev/null >"$out" 2>/dev/null || true
  tr -d '\r' <"$out"
  rm -f "$out"
}
say() { printf '\n== %s\n' "$*"; }
status() { win sc query OrvenModbusGateway | sed -n 's/^ *STATE *: */   state: /p'; }

folder_unix="$prefix/drive_c/ORVEN Gateway Demo"
data_unix="$prefix/drive_c/ProgramData/ORVEN Modbus Gateway"
log_unix="$data_unix/OrvenModbusGwSrv.debug"
exe='C:\ORVEN Gateway Demo\OrvenModbusGwSrv.exe'
rm -rf "$folder_unix"
mkdir -p "$folder_unix" "$data_unix"
cp out/win64/OrvenModbusGwSrv.exe out/win64/OrvenModbusGw.exe "$folder_unix/"
# The stand-in gateway's script: the first run becomes ready after 1.5 s and
# asks for a relaunch (exit code 986) after 6 s; the second run stays until
# the service closes it.
printf 'ready=1500 exit=6000:986\r\nready=1000\r\n' >"$folder_unix/OrvenModbusGw.script"
rm -f "$folder_unix/OrvenModbusGw.record"
# Logging is switched on by creating the log file.
: >"$log_unix"

say "Program folder: $exe"
say "Install for automatic start: OrvenModbusGwSrv.exe /A"
win "$exe" /A
say "Start: OrvenModbusGwSrv.exe /S"
win "$exe" /S
status
say "Debug log while the gateway starts: launch, ready query (repeated every 200 ms or so), running"
sleep 1
log_from=1
show_log() {  # the new lines of the debug log, without the per-pass lines
  tr -d '\r' <"$log_unix" | tail -n +"$log_from" |
    grep -v -E 'SubTick|Report service status: 2$|Searching win|SendMessageTimeout: 0$' |
    awk '/Win found/ { if (seen++) next } { print "   " $0 }'
  log_from=$(( $(wc -l <"$log_unix") + 1 ))
}
show_log
say "The gateway asks for a relaunch (exit code 986 after 6 s), and runs again"
sleep 7
show_log
status
say "Stop: OrvenModbusGwSrv.exe /P"
win "$exe" /P
status
show_log
say "Uninstall: OrvenModbusGwSrv.exe /R"
win "$exe" /R
say "What the gateway saw (its record)"
tr -d '\r' <"$folder_unix/OrvenModbusGw.record" | uniq -c |
  awk '{ n = $1; $1 = ""; sub(/^ /, ""); print "   " $0 (n > 1 ? "  (" n " times)" : "") }'
mkdir -p "$top/build/demo"
cp "$log_unix" "$top/build/demo/OrvenModbusGwSrv.debug"
say "The whole debug log: C:\\ProgramData\\ORVEN Modbus Gateway\\OrvenModbusGwSrv.debug in the Wine prefix,"
echo "   copied to build/demo/OrvenModbusGwSrv.debug ($(wc -l <"$top/build/demo/OrvenModbusGwSrv.debug") lines)"
