#!/usr/bin/env bash
# The Windows build: builds its libraries (cached, see build-windows-deps.sh), the programs
# and the tests that have their Windows form, and runs those tests under Wine in a prefix of
# this build's own.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
KIV_WINDOWS_DEPS=$(./scripts/build-windows-deps.sh)
export KIV_WINDOWS_DEPS
# Libraries found in another prefix stay in the cache: a new prefix configures afresh.
fresh=()
if ! grep -qxF "KIV_WINDOWS_DEPS:PATH=$KIV_WINDOWS_DEPS" build/windows/CMakeCache.txt 2>/dev/null; then
  fresh=(--fresh)
fi
cmake --preset windows "${fresh[@]}" -DKIV_WINDOWS_DEPS:PATH="$KIV_WINDOWS_DEPS" >/dev/null
cmake --build --preset windows -j "${KIV_BUILD_JOBS:-$(nproc)}"

# One prefix, made before the tests and served by one server for the whole run, so that no
# test waits for Wine to set itself up. The server is ours: it ends with the run.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEPREFIX=$PWD/build/windows/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
# (A server that runs for the prefix already is fine.)
"$wineserver" -p 2>/dev/null || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot -i >"$WINEPREFIX.log" 2>&1
ctest --preset windows "$@"
