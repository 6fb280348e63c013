#!/usr/bin/env bash
# Builds the native build's libcurl from Debian's source package as a static archive with only
# what the program uses (OpenSSL, HTTP/2, zlib, zstd, GSS-API, Unix sockets), and prints the
# prefix it is installed in:
#   scripts/build-native-deps.sh            builds what is missing, prints the prefix
#   KIV_NATIVE_DEPS_CACHE=<dir> ...         caches elsewhere than ~/.cache/kiv-native-deps
# Debian's shared libcurl loads some thirty further libraries at every start (LDAP, RTMP,
# SSH, GnuTLS, PSL, IDN, brotli ...) that the program never calls; they cost it more start-up
# time than the rest of the program. The source version is that of the installed development
# package, so both builds use the same code; a prefix is reused while that version and this
# script stay the same. The apt sources are the machine's own, turned into source lines, and
# live with their lists in a private apt directory: nothing system-wide changes.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${KIV_NATIVE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-native-deps}
jobs=$(nproc)
log() { echo "build-native-deps: $*" >&2; }

source=$(dpkg-query -W -f='${source:Package}=${source:Version}' libcurl4-openssl-dev)
key=$({
  printf '%s\n' "$source" "$(dpkg-query -W -f='${Version}' libssl-dev libnghttp2-dev libkrb5-dev)"
  gcc -dumpfullversion
  cat "$0"
} | sha256sum | cut -c1-16)
prefix=$cache/$key
mkdir -p "$cache"

# One build per cache at a time; a second caller waits and then finds the prefix done.
exec 9>"$cache/lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"

# --- Private apt configuration with source lines ------------------------------------------
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
: >"$apt_dir/sources.list"
rm -f "$apt_dir/sources.list.d/"*
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -nE 's/^deb[[:space:]]+/deb-src /p' "$file" >>"$apt_dir/sources.list"
done
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Acquire::Languages=none"
)
log "updating the private source lists"
apt-get "${apt_options[@]}" -q update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; exit 1; }
log "fetching $source"
(
  cd "$work/src"
  # The archive may have moved on from the installed version: then its current one.
  apt-get "${apt_options[@]}" -q source "$source" >"$work/apt-source.log" 2>&1 ||
    apt-get "${apt_options[@]}" -q source "${source%%=*}" >>"$work/apt-source.log" 2>&1
) || { cat "$work/apt-source.log" >&2; exit 1; }
src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "curl-*" | head -n1)
# Its CMake hands krb5-config's linker flags to the archiver too, which refuses them; the
# static archive needs none.
sed -i '/CMAKE_STATIC_LINKER_FLAGS.*GSS_LINKER_FLAGS/d' "$src/CMakeLists.txt"

# --- libcurl ------------------------------------------------------------------------------
# The CA locations are Debian's own, so a handle that sets none behaves as before.
lib=/usr/lib/$(gcc -print-multiarch)
log "building libcurl"
(
  cmake -G Ninja -S "$src" -B "$work/curl-build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON \
    -DNGHTTP2_LIBRARY="$lib/libnghttp2.a" -DCURL_ZLIB=ON -DCURL_ZSTD=ON -DCURL_BROTLI=OFF \
    -DCURL_USE_GSSAPI=ON -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_LIBRTMP=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DENABLE_THREADED_RESOLVER=ON -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
    -DCURL_CA_PATH=/etc/ssl/certs
  cmake --build "$work/curl-build" -j"$jobs"
  cmake --install "$work/curl-build"
) >"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; log "failed; logs in $work"; exit 1; }

ls "$work/src"/*.dsc | xargs -n1 basename >"$prefix/sources.txt"
rm -rf "$work"
touch "$prefix/.complete"
# What an earlier version of this script or of the sources left behind.
for old in "$cache"/*; do
  case $old in
  "$prefix" | "$apt_dir" | "$cache/lock") ;;
  *) rm -rf "$old" ;;
  esac
done
log "built in $(($(date +%s) - started)) s"
echo "$prefix"
