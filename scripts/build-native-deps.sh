#!/usr/bin/env bash
# Builds the native build's libcurl and ICU from Debian's source packages as static archives
# with only what the program uses (libcurl: HTTP(S) alone, with OpenSSL, HTTP/2, zlib, zstd,
# GSS-API and Unix sockets; ICU: the data of IDNA, see icu-data.sh), and prints the prefix
# they are installed in:
#   scripts/build-native-deps.sh            builds what is missing, prints the prefix
#   KIV_NATIVE_DEPS_CACHE=<dir> ...         caches elsewhere than ~/.cache/kiv-native-deps
# Debian's shared libcurl loads some thirty further libraries at every start (LDAP, RTMP,
# SSH, GnuTLS, PSL, IDN, brotli ...) that the program never calls; they cost it more start-up
# time than the rest of the program. Debian's static ICU brings all of ICU's data, 31 MB of
# it, into every program that links it. The source versions are those of the installed
# development packages, so both builds use the same code; a prefix is reused while those
# versions and these scripts stay the same. The apt sources are the machine's own, turned into
# source lines, and live with their lists in a private apt directory: nothing system-wide
# changes.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${KIV_NATIVE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-native-deps}
jobs=$(nproc)
log() { echo "build-native-deps: $*" >&2; }
. scripts/debian-sources.sh
. scripts/icu-data.sh

source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }
sources=("$(source_of libcurl4-openssl-dev)" "$(source_of libicu-dev)")
key=$({
  printf '%s\n' "${sources[@]}"
  dpkg-query -W -f='${Version}' libssl-dev libnghttp2-dev libkrb5-dev
  gcc -dumpfullversion
  cat "$0" scripts/debian-sources.sh scripts/icu-data.sh
} | sha256sum | cut -c1-16)
claim_prefix

fetch_sources "${sources[@]}"
src=$(source_dir curl)
# Its CMake hands krb5-config's linker flags to the archiver too, which refuses them; the
# static archive needs none.
sed -i '/CMAKE_STATIC_LINKER_FLAGS.*GSS_LINKER_FLAGS/d' "$src/CMakeLists.txt"

# --- libcurl ------------------------------------------------------------------------------
# The CA locations are Debian's own, so a handle that sets none behaves as before.
lib=/usr/lib/$(gcc -print-multiarch)
build_curl() {
  log "building libcurl"
  (
    cmake -G Ninja -S "$src" -B "$work/curl-build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
      -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON \
      -DNGHTTP2_LIBRARY="$lib/libnghttp2.a" -DCURL_ZLIB=ON -DCURL_ZSTD=ON -DCURL_BROTLI=OFF \
      -DCURL_USE_GSSAPI=ON -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
      -DUSE_LIBRTMP=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON \
      -DENABLE_THREADED_RESOLVER=ON -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
      -DCURL_CA_PATH=/etc/ssl/certs
    cmake --build "$work/curl-build" -j"$jobs"
    cmake --install "$work/curl-build"
  ) >"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; return 1; }
}

# --- ICU: static, position-independent, with its data cut down to what IDNA needs ---------
build_icu() {
  local icu_src
  icu_src=$(source_dir icu)
  keep_icu_data_items "$icu_src" || return 1
  log "building ICU"
  (
    mkdir -p "$work/icu-build"
    cd "$work/icu-build"
    CFLAGS="-O2 -fPIC" CXXFLAGS="-O2 -fPIC" "$icu_src/source/configure" --prefix="$prefix" \
      --libdir="$prefix/lib" --disable-shared --enable-static --disable-tests \
      --disable-samples --disable-extras --disable-icuio --disable-layoutex \
      --with-data-packaging=static &&
      make -j"$jobs" &&
      make install
  ) >"$work/icu.log" 2>&1 || { tail -n 40 "$work/icu.log" >&2; return 1; }
}

pids=()
build_curl &
pids+=($!)
build_icu &
pids+=($!)
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
if [ "$failed" -ne 0 ]; then
  log "failed; logs in $work"
  exit 1
fi

finish_prefix
