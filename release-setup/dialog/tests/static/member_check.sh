#!/usr/bin/env bash
# Every member the dialog script uses on its Windows Forms and drawing objects, and on its own
# support classes, looked up in those assemblies by reflection under mono.
#   member_check.sh SCRIPT SUPPORT_CLASSES.cs WORK_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$1"
classes="$2"
work="$3"
mkdir -p "$work"

node "$here/check_script.mjs" members --script "$script" --out "$work/uses.tsv" >/dev/null
references=(-r:System.Windows.Forms.dll -r:System.Drawing.dll)
mcs -langversion:5 -warnaserror -nologo -target:library "${references[@]}" \
  -out:"$work/support.dll" "$classes"
mcs -warnaserror -nologo "${references[@]}" -out:"$work/member_check.exe" "$here/MemberCheck.cs"
mono "$work/member_check.exe" "$work/support.dll" "$work/uses.tsv"
