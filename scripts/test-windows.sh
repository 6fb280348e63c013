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
# What a user downloads: its size and the DLLs it imports.
shipped=build/windows/release-setup/kiv-code-setup.exe
echo "test-windows: $shipped: $(stat -c %s "$shipped") bytes; imports:"
x86_64-w64-mingw32-objdump -p "$shipped" | grep 'DLL Name'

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
# Whole runs of the program get a prefix of their own: they change its registry (proxy
# settings, trusted roots) and its system directory (the dialog host).
e2e_prefix=$PWD/build/windows/wine-e2e-prefix
mkdir -p "$e2e_prefix"
WINEPREFIX=$e2e_prefix "$wineserver" -p 2>/dev/null || true
trap '"$wineserver" -k 2>/dev/null || true; WINEPREFIX=$e2e_prefix "$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot -i >"$WINEPREFIX.log" 2>&1
WINEPREFIX=$e2e_prefix "$wine" wineboot -i >"$e2e_prefix.log" 2>&1
# Under load Wine now and then fails to start a test program at all: it ends at once, with no
# output, about once in a dozen busy runs, whichever test it is. Failed tests run once more, so
# that only a failure seen twice fails the run; the first failure stays in the log.
if ! ctest --preset windows "$@"; then
  echo "test-windows: running the failed tests once more" >&2
  ctest --preset windows --rerun-failed "$@"
fi

# The driver of those runs is a native test program: the release host, the proxy and the
# signing tools run on this machine.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kiv_windows_e2e
KIV_WINDOWS_SETUP_PROGRAM=$PWD/build/windows/release-setup/kiv-code-setup.exe \
  KIV_E2E_WINEPREFIX=$e2e_prefix build/default/release-setup/kiv_windows_e2e
