# Sourced by the dependency scripts. Each keeps a cache folder of prefixes built from Debian's
# source packages; the apt sources are the machine's own, turned into source lines, and live with
# their lists in a private apt directory of the cache: nothing system-wide changes.
# The caller sets `cache` and `key` and defines `log`.

# Takes the cache's lock. A prefix built already is printed and ends the script; otherwise sets
# `prefix`, `work` and `started` and starts both folders empty.
claim_prefix() {
  prefix=$cache/$key
  mkdir -p "$cache"
  # One build per cache at a time; a second caller waits and then finds the prefix done.
  exec 9>"$cache/lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    # Its last use, which decides the prefixes that finish_prefix keeps.
    touch "$prefix/.complete"
    echo "$prefix"
    exit 0
  fi
  started=$(date +%s)
  work=$cache/work-$key
  rm -rf "$work" "$prefix"
  mkdir -p "$work/src" "$prefix"
}

# Unpacks each source package (`name=version`) into $work/src.
fetch_sources() {
  local apt_dir=$cache/apt file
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
  local apt_options=(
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
  (
    cd "$work/src"
    for source in "$@"; do
      log "fetching $source"
      # The archive may have moved on from the installed version: then its current one.
      apt-get "${apt_options[@]}" -q source "$source" >>"$work/apt-source.log" 2>&1 ||
        apt-get "${apt_options[@]}" -q source "${source%%=*}" >>"$work/apt-source.log" 2>&1 ||
        { cat "$work/apt-source.log" >&2; exit 1; }
    done
  )
}

# The unpacked source folder of a source package.
source_dir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

# Marks the prefix complete, removes what other keys left in the cache but the prefixes used
# last, and prints the prefix. Checkouts of other revisions (other branches and worktrees)
# build with other keys: removing their prefixes would only make them build them again.
finish_prefix() {
  ls "$work/src"/*.dsc | xargs -n1 basename >"$prefix/sources.txt"
  rm -rf "$work"
  touch "$prefix/.complete"
  local old kept=0
  # Builds hold the lock: a folder of another key that is not complete is left from a failure.
  for old in "$cache"/*; do
    case $old in
    "$cache/apt" | "$cache/lock") ;;
    *) [ -f "$old/.complete" ] || rm -rf "$old" ;;
    esac
  done
  for old in $(ls -td "$cache"/*/.complete 2>/dev/null); do
    kept=$((kept + 1))
    [ "$kept" -le 4 ] || rm -rf "$(dirname "$old")"
  done
  log "built in $(($(date +%s) - started)) s"
  echo "$prefix"
}
