#!/usr/bin/env bash
# Builds the libraries of the Windows build from Debian's source packages, for
# x86_64-w64-mingw32, as static archives, and prints the prefix they are installed in:
#   scripts/build-windows-deps.sh            builds what is missing, prints the prefix
#   KIV_WINDOWS_DEPS_CACHE=<dir> ...         caches elsewhere than ~/.cache/kiv-windows-deps
# The source versions are those of the native development packages installed here, so both
# builds use the same code; a prefix is reused while those versions and this script stay the
# same. The apt sources are the machine's own, turned into source lines, and live with their
# lists in a private apt directory: nothing system-wide changes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

triple=x86_64-w64-mingw32
cache=${KIV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-windows-deps}
jobs=$(nproc)
log() { echo "build-windows-deps: $*" >&2; }
. scripts/debian-sources.sh
. scripts/icu-data.sh

# Source package and version of each native package whose code the Windows build uses.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }
sources=(
  "$(source_of libssl-dev)"
  "$(source_of libzstd-dev)"
  "$(source_of libnghttp2-dev)"
  "$(source_of libcurl4-openssl-dev)"
  "$(source_of libicu-dev)"
  "$(source_of libgtest-dev)"
)
boost_version=$(dpkg-query -W -f='${Version}' libboost1.81-dev)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
compiler_version=$($triple-g++-posix -dumpfullversion)

key=$({
  printf '%s\n' "${sources[@]}" "boost=$boost_version" "json=$json_version" \
    "g++=$compiler_version" "$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  cat "$0" scripts/debian-sources.sh scripts/icu-data.sh cmake/toolchain-mingw-w64.cmake
} | sha256sum | cut -c1-16)
claim_prefix

fetch_sources "${sources[@]}"

toolchain=$root/cmake/toolchain-mingw-w64.cmake
# pkg-config must see the prefix's packages only, never the build machine's.
cmake_cross() {
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKIV_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
}

# --- OpenSSL ------------------------------------------------------------------------------
build_openssl() {
  local src
  src=$(source_dir openssl)
  log "building OpenSSL"
  # The program does TLS 1.2 and 1.3 as a client, X.509 path checks, digests and the
  # signature formats of Authenticode; what none of that uses stays out, as do the engines
  # and the interfaces deprecated in 3.0. For size, the C code is built with -Os: digests,
  # AES, ChaCha20 and the big-number and P-256 arithmetic are assembly either way.
  (
    cd "$src"
    CC=gcc-posix CXX=g++-posix RC=windres ./Configure mingw64 \
      --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-deprecated no-engine no-ui-console no-comp no-dtls \
      no-sctp no-srtp no-srp no-ct no-cms no-ocsp no-dsa no-ec2m no-gost no-sm2 no-sm3 \
      no-sm4 no-aria no-bf no-camellia no-cast no-des no-idea no-seed no-rc2 no-rc4 no-rc5 \
      no-md4 no-mdc2 no-rmd160 no-whirlpool no-blake2 no-ocb no-siphash no-scrypt -Os
    make -j"$jobs" build_sw
    make install_sw
  ) >"$work/openssl.log" 2>&1 || { tail -n 40 "$work/openssl.log" >&2; return 1; }
}

# --- zstd ---------------------------------------------------------------------------------
build_zstd() {
  local src
  src=$(source_dir libzstd)
  log "building zstd"
  (
    # Decoders of the formats before zstd 0.8 are for archives, never an HTTP body.
    cmake_cross -S "$src/build/cmake" -B "$work/zstd-build" -DZSTD_BUILD_SHARED=OFF \
      -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
      -DZSTD_MULTITHREAD_SUPPORT=ON -DZSTD_LEGACY_SUPPORT=OFF
    cmake --build "$work/zstd-build" -j"$jobs"
    cmake --install "$work/zstd-build"
  ) >"$work/zstd.log" 2>&1 || { tail -n 40 "$work/zstd.log" >&2; return 1; }
}

# --- nghttp2 (HTTP/2 for libcurl) -------------------------------------------------------
build_nghttp2() {
  local src
  src=$(source_dir nghttp2)
  log "building nghttp2"
  (
    # With both clock_gettime (winpthreads) and GetTickCount64 found, this version refers to
    # a fallback it then leaves out; the system's own monotonic clock is the one to use.
    cmake_cross -S "$src" -B "$work/nghttp2-build" -DENABLE_LIB_ONLY=ON \
      -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF \
      -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF
    cmake --build "$work/nghttp2-build" -j"$jobs"
    cmake --install "$work/nghttp2-build"
  ) >"$work/nghttp2.log" 2>&1 || { tail -n 40 "$work/nghttp2.log" >&2; return 1; }
}

# --- libcurl: HTTP(S) alone, OpenSSL for TLS, SSPI for proxy sign-in, HTTP/2, zlib, zstd
build_curl() {
  local src
  src=$(source_dir curl)
  log "building libcurl"
  # Its CMake offers SSPI only beside Schannel, and drops CURL_WINDOWS_SSPI=ON silently
  # otherwise; SSPI serves authentication alone and needs no Schannel, so it becomes a plain
  # option. Negotiate, Kerberos and NTLM then go through the user's logon.
  sed -i -E '/cmake_dependent_option\(CURL_WINDOWS_SSPI/{N;s/cmake_dependent_option\((CURL_WINDOWS_SSPI "[^"]*") ON[[:space:]]+CURL_USE_SCHANNEL OFF\)/option(\1 ON)/}' \
    "$src/CMakeLists.txt"
  grep -q '^  option(CURL_WINDOWS_SSPI' "$src/CMakeLists.txt" ||
    { log "libcurl's CMakeLists.txt no longer has the SSPI option this script patches"; return 1; }
  (
    # The static nghttp2 must not be declared as imported from a DLL. (CMake adds the
    # environment's CFLAGS to the toolchain's, which CMAKE_C_FLAGS would replace.)
    CFLAGS=-DNGHTTP2_STATICLIB cmake_cross -S "$src" -B "$work/curl-build" \
      -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
      -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=ON \
      -DOPENSSL_ROOT_DIR="$prefix" -DCURL_ZLIB=ON -DCURL_ZSTD=ON -DCURL_BROTLI=OFF \
      -DUSE_NGHTTP2=ON -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
      -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
      -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none \
      -DCURL_CA_PATH=none
    cmake --build "$work/curl-build" -j"$jobs"
    cmake --install "$work/curl-build"
  ) >"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; return 1; }
}

# --- ICU: the cross build runs the data tools of a native build of the same source; its data
# is cut down to what IDNA needs (icu-data.sh) ---------------------------------------------
build_icu() {
  local src
  src=$(source_dir icu)
  keep_icu_data_items "$src" || return 1
  log "building ICU (native tools, then Windows)"
  (
    mkdir -p "$work/icu-native" "$work/icu-cross"
    cd "$work/icu-native"
    "$src/source/configure" --disable-shared --enable-static --disable-tests \
      --disable-samples --disable-extras --disable-icuio --disable-layoutex
    make -j"$jobs"
    cd "$work/icu-cross"
    # The optimisation levels of the toolchain file's Release builds.
    CC=$triple-gcc-posix CXX=$triple-g++-posix CXXFLAGS="-O2 -std=c++17" CFLAGS=-Os \
      "$src/source/configure" --host=$triple --with-cross-build="$work/icu-native" \
      --prefix="$prefix" --disable-shared --enable-static --disable-tools --disable-tests \
      --disable-samples --disable-extras --disable-icuio --disable-layoutex \
      --with-data-packaging=static
    make -j"$jobs"
    make install
  ) >"$work/icu.log" 2>&1 || { tail -n 40 "$work/icu.log" >&2; return 1; }
  # The data archive goes beside the programs, where it overwrote nothing, while lib/ holds
  # the stub that has no data; and ICU names its static Windows archives with an "s" that
  # CMake's finder looks for only with MSVC.
  mv -f "$prefix/bin/sicudt.a" "$prefix/lib/libsicudt.a"
  local lib
  for lib in "$prefix"/lib/libsicu*.a; do
    [ -f "$lib" ] || continue
    ln -sf "$(basename "$lib")" "$prefix/lib/lib${lib##*/libs}"
  done
}

# --- GoogleTest ---------------------------------------------------------------------------
build_googletest() {
  local src
  src=$(source_dir googletest)
  log "building GoogleTest"
  (
    cmake_cross -S "$src" -B "$work/gtest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    cmake --build "$work/gtest-build" -j"$jobs"
    cmake --install "$work/gtest-build"
  ) >"$work/googletest.log" 2>&1 || { tail -n 40 "$work/googletest.log" >&2; return 1; }
}

# --- Header-only libraries: the native headers are the same for every target --------------
install_headers() {
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  # The package files find the headers relative to themselves.
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# The builds are independent but libcurl comes after OpenSSL, zstd and nghttp2.
pids=()
(
  curl_needs=()
  build_openssl &
  curl_needs+=($!)
  build_zstd &
  curl_needs+=($!)
  build_nghttp2 &
  curl_needs+=($!)
  ready=0
  for pid in "${curl_needs[@]}"; do
    wait "$pid" || ready=1
  done
  [ "$ready" -eq 0 ] && build_curl
) &
pids+=($!)
build_icu &
pids+=($!)
build_googletest &
pids+=($!)
install_headers
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
if [ "$failed" -ne 0 ]; then
  log "failed; logs in $work"
  exit 1
fi

finish_prefix
