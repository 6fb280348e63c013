#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev
  libzstd-dev zlib1g-dev libicu-dev icu-devtools libgtest-dev libgmock-dev
  golang-github-burntsushi-toml-dev nodejs faketime util-linux clang-format
  openssl curl osslsigncode wine64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev squid krb5-kdc krb5-admin-server krb5-user libkrb5-dev
  mono-mcs mono-runtime libmono-system-windows-forms4.0-cil libmono-system-drawing4.0-cil
  iproute2 procps psmisc nghttp2-server libnghttp2-dev python3
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The parser behind the dialog script's checks, exactly as locked; no install scripts run.
(cd "$(dirname "$0")/../release-setup/dialog/tests/static" &&
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
