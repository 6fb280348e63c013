#!/usr/bin/env bash
# Kills whole runs of the built setup program at many points (a hundred by default) and
# checks that each next run resumes, finishes and leaves nothing behind. The points are
# drawn at random; the seed is printed, and KIV_KILL_ANYWHERE_SEED draws the same ones again.
#   scripts/kill-anywhere.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
cmake --preset default >/dev/null
cmake --build --preset default -j "${KIV_BUILD_JOBS:-5}" --target release_setup_e2e_tests
KIV_KILL_ANYWHERE_RUNS=$runs build/default/release-setup/release_setup_e2e_tests \
  --gtest_filter='KillAnywhere.*'
