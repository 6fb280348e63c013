#!/usr/bin/env bash
# Downloads 512 MiB (KIV_BENCH_BYTES to change) from the local origin through the CONNECT
# proxy, with the HTTP client and with the curl command line, from the same servers in the
# same run; prints both times, the throughput ratio and the client's peak resident set.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/default"
cmake --build "$build" --target kiv_bench_download >/dev/null
bench="$build/http-client/kiv_bench_download"
host="$(sed -n 's/^KIV_DOWNLOAD_HOST:STRING=//p' "$build/CMakeCache.txt")"

work="$(mktemp -d)"
exec 3> >("$bench" serve "$work")
server=$!
trap 'exec 3>&-; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/proxy-port" ] && break; sleep 0.05; done
proxy="http://127.0.0.1:$(cat "$work/proxy-port")"

runs="${KIV_BENCH_RUNS:-3}"
best_curl="" best_client="" rss=0
for _ in $(seq "$runs"); do
  t=$(curl -s -o /dev/null --proxy "$proxy" --cacert "$work/ca.pem" -w '%{time_total}' \
        "https://$host/bench")
  best_curl=$(awk -v a="$t" -v b="${best_curl:-$t}" 'BEGIN { print (a < b ? a : b) }')
  read -r t bytes kib < <("$bench" fetch "$work")
  best_client=$(awk -v a="$t" -v b="${best_client:-$t}" 'BEGIN { print (a < b ? a : b) }')
  [ "$kib" -gt "$rss" ] && rss=$kib
done
echo "bytes:            $bytes"
echo "curl (best of $runs):   ${best_curl} s"
echo "client (best of $runs): ${best_client} s"
awk -v c="$best_curl" -v k="$best_client" 'BEGIN { printf "throughput ratio: %.3f (client / curl, target >= 0.95)\n", c / k }'
echo "client peak RSS:  $((rss / 1024)) MiB (target < 32 MiB)"
