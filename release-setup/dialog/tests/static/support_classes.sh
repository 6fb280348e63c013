#!/usr/bin/env bash
# Compiles the dialog script's C# support classes as C# 5 against Windows Forms and
# System.Drawing, and runs the operations that need no window under mono.
#   support_classes.sh SUPPORT_CLASSES.cs WORK_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
classes="$1"
work="$2"
mkdir -p "$work"

references=(-r:System.Windows.Forms.dll -r:System.Drawing.dll)
mcs -langversion:5 -warnaserror -nologo -target:library "${references[@]}" \
  -out:"$work/support.dll" "$classes"
mcs -langversion:5 -warnaserror -nologo "${references[@]}" -r:"$work/support.dll" \
  -out:"$work/support_test.exe" "$here/SupportClassesTest.cs"

# The line arrives late, so the first read is still waiting when ReadReply returns.
long_line="$(head -c 200000 /dev/zero | tr '\0' x)"
cd "$work"
{ sleep 0.5; printf 'first\n%s\n' "$long_line"; } | mono support_test.exe
