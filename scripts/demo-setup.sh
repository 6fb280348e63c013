#!/usr/bin/env bash
# A whole setup on this machine: builds what is missing, then runs the setup program against a
# local release host (HTTPS origin and CONNECT proxy serving a manifest, the legal texts and a
# signed test setup program) with the scripted test dialog accepting, and prints what the user
# would have seen. Made from test support. With "--bench MIB" it is the setup benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j8 --target kiv-code-setup kiv_setup_demo kiv_test_dialog \
  kiv_test_setup_child kiv-test-setup_program >/dev/null

# The setup program runs under Wine in one primed prefix, stopped again at the end.
home="$PWD/build/default/wine-home"
bash test-support/wine_prefix.sh prime "$home"
trap 'bash test-support/wine_prefix.sh stop "$home"' EXIT
build/default/test-support/kiv_setup_demo build/default/release-setup/kiv-code-setup "$@"
