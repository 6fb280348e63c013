#!/usr/bin/env bash
# The setup benchmark: a whole setup with a 512 MiB signed package from the local origin
# through the proxy, against curl fetching the same file from the same servers plus
# `openssl dgst -sha512` and `openssl dgst -sha256` on it, measured in the same run. Prints
# the program's time to the setup program's start, the reference, their ratio (target at most
# 1.2), the setup program's own run time, the time to the dialog's start (target under 10 ms),
# the time from the dialog's first byte to the offer (target at most 30 ms; measured again with
# a small package and a dialog that shows its window 200 ms after it starts, as the Windows
# dialog host takes longer than that) and the program's peak resident memory (target under
# 32 MiB).
set -euo pipefail
exec "$(dirname "$0")/demo-setup.sh" --bench "${1:-512}"
