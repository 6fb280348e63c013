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
  echo "test-windows: running the failed tests once more; a pass now makes them flaky:" >&2
  sed 's/^/test-windows: flaky? /' build/windows/Testing/Temporary/LastTestsFailed.log >&2 || true
  ctest --preset windows --rerun-failed "$@"
fi

# The driver of those runs is a native test program: the release host, the proxy and the
# signing tools run on this machine.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kiv_windows_e2e
# A whole run that fails runs once more too, for the same reason, and is named as flaky when
# it then passes; a run that left no report (a crash of the driver) fails at once.
e2e_report=$PWD/build/windows/wine-e2e-report.json
run_e2e() {
  rm -f "$e2e_report"
  KIV_WINDOWS_SETUP_PROGRAM=$PWD/build/windows/release-setup/kiv-code-setup.exe \
    KIV_E2E_WINEPREFIX=$e2e_prefix build/default/release-setup/kiv_windows_e2e \
    --gtest_output=json:"$e2e_report" "$@"
}
if ! run_e2e; then
  failed=$(python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
print(":".join(suite["name"] + "." + test["name"] for suite in report["testsuites"]
               for test in suite["testsuite"] if test.get("failures")))' "$e2e_report") || failed=
  [ -n "$failed" ] || exit 1
  echo "test-windows: flaky? whole runs failed once, running them again: $failed" >&2
  run_e2e --gtest_filter="$failed"
  echo "test-windows: flaky: $failed failed once and passed when run again" >&2
fi
