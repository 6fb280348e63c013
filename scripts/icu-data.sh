# Sourced by the dependency scripts that build ICU. The program uses ICU for IDNA alone (UTS #46
# in utils/url), which needs one item of ICU's data: the rest (31 MB of locales, collation,
# converters, break rules) would only make the program larger. Debian's source package holds
# the data prebuilt (source/data/in), not the sources that ICU's data filter files apply to, so
# the prebuilt archive is cut down to these items before ICU packages it.
icu_data_items=(
  uts46.nrm # the UTS #46 mapping and normalisation; Bidi, joining and NFC data are in the code
)

# Replaces the prebuilt data archive of the ICU source tree $1 by one with only those items.
keep_icu_data_items() {
  local in=$1/source/data/in archive work_dir kept icupkg
  icupkg=$(PATH=$PATH:/usr/sbin command -v icupkg) || { log "icupkg (icu-devtools) is missing"; return 1; }
  archive=$(find "$in" -maxdepth 1 -name 'icudt*l.dat' | head -n1)
  [ -n "$archive" ] || { log "no prebuilt ICU data archive in $in"; return 1; }
  work_dir=$(mktemp -d)
  # The package's file name is the prefix of its items' names, which ICU looks them up by.
  kept=$work_dir/$(basename "$archive")
  # (icupkg reads a list of items only from a file named *.txt.)
  "$icupkg" --list "$archive" | grep -vxF -f <(printf '%s\n' "${icu_data_items[@]}") \
    >"$work_dir/remove.txt" &&
    "$icupkg" -r "$work_dir/remove.txt" "$archive" "$kept" &&
    "$icupkg" --list "$kept" | sort >"$work_dir/kept.txt" &&
    printf '%s\n' "${icu_data_items[@]}" | sort | cmp -s - "$work_dir/kept.txt" &&
    mv -f "$kept" "$archive"
  local status=$?
  rm -rf "$work_dir"
  [ "$status" -eq 0 ] || log "could not cut ICU's data down to ${icu_data_items[*]}"
  return "$status"
}
