#!/usr/bin/env bash
# Builds the libFuzzer programs (preset fuzz: clang-16, ASan, UBSan) and runs each one.
#   scripts/fuzz.sh [--time SECONDS | --runs N] [--jobs N] [NAME...]
# --time: seconds per program (default 600: a long run); --runs: that many inputs per program
# from a fixed random seed instead (the same inputs from the same corpus); --jobs: programs
# run side by side (default 4). What a run adds to the corpus stays in
# build/fuzz/corpus/<name>; the committed seeds in fuzz/corpus stay as they are. A crash,
# leak, hang or memory blow-up leaves its input in build/fuzz/findings/<name>/ and makes the
# script fail. Without NAME, all programs. Afterwards the TOML reader's trees of the corpus
# and of 200000 variants of it are compared with another reader's.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
runs=
jobs=4
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
if [ ${#names[@]} -eq 0 ]; then
  names=(json base64 url toml catalog authenticode cookies proxy ca_bundle content_decoding
         profile reply consent manifest)
fi

mkdir -p build
if ! { cmake --preset fuzz && cmake --build --preset fuzz -j 5; } >build/fuzz-build.log 2>&1; then
  tail -n 40 build/fuzz-build.log
  exit 1
fi

build=build/fuzz
# The installed TOML 1.0 corpus, as extra seeds for the TOML and catalog readers.
toml_test=/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests
# The signed seed's roots, so that mutated signatures reach the chain checks.
export SSL_CERT_FILE="$PWD/fuzz/authenticode_roots.pem"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local name=$1
  local corpus=$build/corpus/$name findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  local seeds=(fuzz/corpus/"$name")
  if [ "$name" = toml ] || [ "$name" = catalog ]; then
    [ -d "$toml_test" ] && seeds+=("$toml_test/valid" "$toml_test/invalid")
  fi
  local limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs" -seed=1)
  [ -f "fuzz/$name.dict" ] && limit+=(-dict="fuzz/$name.dict")
  # Bounded memory and time per input: a reader that needs more is a finding too.
  if "$build/fuzz/fuzz_$name" "$corpus" "${seeds[@]}" "${limit[@]}" \
       -rss_limit_mb=2048 -timeout=10 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$findings/" >"$build/findings/$name.log" 2>&1; then
    echo "fuzz $name: passed ($(grep -o 'stat::number_of_executed_units: *[0-9]*' \
      "$build/findings/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED (see $build/findings/$name.log and $findings)"
    tail -n 30 "$build/findings/$name.log"
    return 1
  fi
}
export -f run_one
export build seconds runs toml_test

mkdir -p "$build/findings"
results=$build/findings/results.txt
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' | tee "$results" || true
passed=$(grep -c '^fuzz [a-z_0-9]*: passed' "$results" || true)
failed=$((${#names[@]} - passed))
if [ -d "$build/corpus/toml" ]; then
  if python3 fuzz/toml_differential.py --mutations 200000 "$build/fuzz/toml_tree" \
       "$build/corpus/toml" fuzz/corpus/toml; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
