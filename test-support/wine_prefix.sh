#!/usr/bin/env bash
# The one Wine prefix of a test run, in HOME/.wine:
#   wine_prefix.sh prime HOME   makes or updates it and keeps its server running for the run
#   wine_prefix.sh stop HOME    ends every process the run started under it, by process id
# The setup program passes HOME to what it starts, so each Wine process of the run carries
# exactly HOME=<this home> in its environment; that is how they are found again.
set -euo pipefail

action=${1:?usage: wine_prefix.sh prime|stop HOME}
home=${2:?usage: wine_prefix.sh prime|stop HOME}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

started_here() {
  local file pid
  for file in $(grep -lzxF "HOME=$home" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$$" ] && echo "$pid"
  done
  return 0
}

case $action in
prime)
  if [ ! -x "$wine" ]; then
    echo "no Wine at $wine: the tests that start Windows programs will skip"
    exit 0
  fi
  mkdir -p "$home/.wine"
  rm -f "$home/primed"
  # A server that stays for the whole run makes each later start take milliseconds; one that
  # already serves this prefix (a repeated run) refuses to start twice, which is fine.
  env -i HOME="$home" "$wineserver" -p </dev/null >/dev/null 2>&1 || true
  env -i HOME="$home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" \
    "$wine" wineboot -i >"$home/prime.log" 2>&1
  touch "$home/primed"
  ;;
stop)
  pids=$(started_here)
  [ -n "$pids" ] && kill $pids 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(started_here)
    [ -z "$pids" ] && break
    sleep 0.2
  done
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
  rm -f "$home/primed"
  ;;
*)
  echo "unknown action $action" >&2
  exit 2
  ;;
esac
