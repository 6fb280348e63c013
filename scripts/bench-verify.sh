#!/usr/bin/env bash
# Verification benchmark: signs a 512 MiB setup program with the test PKI, then times
# verify_program on it (size, SHA-256 and SHA-512, then the Authenticode check with its image
# hash) against `openssl dgst -sha512` plus `openssl dgst -sha256` on the same file, and
# prints the ratio and the program's peak resident memory. Target: ratio at most 1.1.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j8 --target kiv_bench_verify >/dev/null
bench=build/default/release-setup/kiv_bench_verify

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
test-support/pki/make-test-pki.sh "$work/pki" >/dev/null
printf 'int main(void) { return 0; }\n' >"$work/setup.c"
x86_64-w64-mingw32-gcc -O2 -s -o "$work/setup.exe" "$work/setup.c"

# The program padded with random data to just under 512 MiB, leaving room for the signature.
target=$((512 * 1024 * 1024 - 64 * 1024))
head -c $((target - $(stat -c %s "$work/setup.exe"))) /dev/urandom >>"$work/setup.exe"
osslsigncode sign -certs "$work/pki/varnu-chain.pem" -key "$work/pki/leaf.key" -h sha256 \
  -TSA-certs "$work/pki/tsa-chain.pem" -TSA-key "$work/pki/tsa.key" \
  -in "$work/setup.exe" -out "$work/signed.exe" >/dev/null
file="$work/signed.exe"
size=$(stat -c %s "$file")

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}
best() {
  local b="" t
  for _ in 1 2 3; do
    t=$(seconds "$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

sha256=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
sha512=$(openssl dgst -sha512 -r "$file" | cut -d' ' -f1)
t512=$(best openssl dgst -sha512 "$file")
t256=$(best openssl dgst -sha256 "$file")

export SSL_CERT_FILE="$work/pki/bundle.pem" SSL_CERT_DIR="$work/pki"
result=$("$bench" "$file" "$sha256" "$sha512" "$size" 3)
echo "$result"
verify=$(echo "$result" | sed -n 's/^verify_program \([0-9.]*\) s.*/\1/p')

printf 'file %d bytes\nopenssl dgst -sha512 %.3f s\nopenssl dgst -sha256 %.3f s\n' "$size" "$t512" "$t256"
awk -v v="$verify" -v a="$t512" -v b="$t256" \
  'BEGIN { printf "ratio verify_program / (sha512 + sha256) = %.3f (target <= 1.1)\n", v / (a + b) }'
