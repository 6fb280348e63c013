#!/usr/bin/env bash
# Makes the signed Windows programs that the trust tests of both back ends read:
#   unsigned.exe    a console program built with mingw-w64
#   signed.exe      signed by "Varnu Inc." under the test PKI's root, with an RFC 3161 timestamp
#   untrusted.exe   signed by "Varnu Inc." under a root outside the PKI's bundle
# and the test PKI itself in pki/ (pki/bundle.pem is the POSIX back end's ROOT store).
# Usage: make-signed-programs.sh OUTPUT_DIR PKI_SCRIPT MINGW_GCC OSSLSIGNCODE
set -euo pipefail
out=$1 pki_script=$2 gcc=$3 osslsigncode=$4
rm -rf "$out.new"
mkdir -p "$out.new"
cd "$out.new"
bash "$pki_script" pki >/dev/null
printf 'int main(void) { return 0; }\n' >program.c
"$gcc" -O2 -s -o unsigned.exe program.c
sign() {
  "$osslsigncode" sign -certs "pki/$1-chain.pem" -key pki/leaf.key -h sha256 \
    -TSA-certs pki/tsa-chain.pem -TSA-key pki/tsa.key -in unsigned.exe -out "$2" >/dev/null
}
sign varnu signed.exe
sign untrusted untrusted.exe
cd ..
rm -rf "$out"
mv "$out.new" "$out"
