#!/usr/bin/env bash
# Request benchmark: small HEAD-backed requests against the local S3 store (Ceph RADOS Gateway),
# blobferry beside curl in the same run, taking turns:
#   server       one `blobferry -daemon` given BENCH_LINES (default 2000) "head" lines at once
#                (a file on standard input; the server answers them all and ends at its end)
#   curl-32      one curl process, BENCH_LINES presigned HEAD URLs, 32 at a time
#   single       `blobferry ... head`, one process per request, BENCH_SINGLE (default 100) in
#                a row
#   curl-single  `curl -I` of a presigned URL, one process per request, as many in a row
# Each runs BENCH_RUNS times (default 5); medians of requests per second, client CPU per request
# (user + system) and wall time per single-shot process are printed, then the ratios and goals,
# and the lines "ROW|work|blobferry|reference|ratio" that make bench gathers into its table.
#
# usage: bench/server_bench.sh BUILD_DIR
# Environment:
#   BENCH_LINES   requests per server run (default 2000)
#   BENCH_SINGLE  processes per single-shot run (default 100)
#   BENCH_RUNS    runs per tool (default 5)
#   BENCH_DIR     scratch directory parent (default /tmp)
#   BF_S3_*       an already running store (from tests/stores/up.sh's env file); without them
#                 the script starts its own store and stops it at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "server bench" "$@"
bench_need curl node /usr/bin/time

lines=${BENCH_LINES:-2000}
single=${BENCH_SINGLE:-100}
runs=${BENCH_RUNS:-5}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-srvbench.XXXXXX")
stores=""
bucket=bf-srvbench-$$

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

bench_small_object

# Presigned HEAD URLs: curl sends them as they are and signs nothing (bench_presign_head).
bench_presign_head "$bucket" obj >"$work/url"
awk -v n="$lines" -v u="$(<"$work/url")" \
  'BEGIN { for (i = 0; i < n; i++) printf "url = \"%s\"\n-o /dev/null\n", u }' >"$work/curl-parallel.cfg"

# The server's request lines: each head writes the object's properties into a file of its own.
# The keys stand on the lines (the server reads no key file); the file is the scratch
# directory's, readable by its owner only.
mkdir -p "$work/props"
umask 077
awk -v n="$lines" -v e="$BF_S3_ENDPOINT" -v a="$BF_S3_ACCESS_KEY" -v s="$BF_S3_SECRET_KEY" \
  -v b="$bucket" -v d="$work/props" \
  'BEGIN { for (i = 1; i <= n; i++) printf "%d -e %s -a %s -s %s -b %s -o obj -p %s/%d head\n", i, e, a, s, b, d, i }' \
  >"$work/requests"
printf '%s\n%s\n' "$BF_S3_ACCESS_KEY" "$BF_S3_SECRET_KEY" >"$work/keys"

# timed NAME CMD...: runs CMD under /usr/bin/time, appends "wall user sys" to $work/NAME.times.
timed() {
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@"
  tail -n 1 "$work/time" >>"$work/$name.times"
}

run_server() {
  rm -f "$work/props/"*
  timed server "$bf" -daemon <"$work/requests" >"$work/answers" 2>"$work/server.err"
  local ok
  ok=$(grep -c ':0$' "$work/answers" || true)
  if ((ok != lines)); then
    echo "bench: the server answered $ok of $lines requests with 0:" >&2
    grep -v ':0$' "$work/answers" | head -n 5 >&2
    tail -n 5 "$work/server.err" >&2
    exit 1
  fi
}

run_curl_parallel() {
  timed curl-32 curl -s -f -I --parallel --parallel-max 32 -K "$work/curl-parallel.cfg" \
    >/dev/null 2>"$work/curl.err" || { echo "bench: curl failed" >&2; cat "$work/curl.err" >&2; exit 1; }
}

# One process per request, $single in a row; the loop's own time is measured as a whole.
single_loop() {
  local i
  if [[ $1 == single ]]; then
    for ((i = 0; i < single; i++)); do
      "$bf" -interactive -e "$BF_S3_ENDPOINT" -b "$bucket" -o obj -p "$work/props/s" head \
        <"$work/keys" || exit 1
    done
  else
    local url
    url=$(<"$work/url")
    for ((i = 0; i < single; i++)); do
      curl -s -f -I -o /dev/null "$url" || exit 1
    done
  fi
}
export -f single_loop
export bf bucket work single

echo "bench: $lines server requests, $single single-shot processes, $runs runs each, taking turns"
echo "bench: load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((run = 1; run <= runs; run++)); do
  run_server
  run_curl_parallel
  timed single bash -c 'single_loop single'
  timed curl-single bash -c 'single_loop curl'
  for t in server curl-32 single curl-single; do
    printf '  run %d %-12s %s\n' "$run" "$t" "$(tail -n 1 "$work/$t.times")"
  done
done
echo "bench: load after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$work/keys" "$work/requests"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rate() { awk -v n="$lines" '{ print n / $1 }' "$work/$1.times" | median; }
cpu_ms() { awk -v n="$2" '{ print ($2 + $3) * 1000 / n }' "$work/$1.times" | median; }
per_ms() { awk -v n="$single" '{ print $1 * 1000 / n }' "$work/$1.times" | median; }

srv_rate=$(rate server)
ref_rate=$(rate curl-32)
srv_cpu=$(cpu_ms server "$lines")
ref_cpu=$(cpu_ms curl-32 "$lines")
one=$(per_ms single)
one_ref=$(per_ms curl-single)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
printf '%-34s %12s %12s %8s\n' "work" "blobferry" "curl" "ratio"
printf '%-34s %12.0f %12.0f %7sx\n' "request server, requests/s" "$srv_rate" "$ref_rate" "$(ratio "$ref_rate" "$srv_rate")"
printf '%-34s %12.3f %12.3f %7sx\n' "request server, CPU ms per request" "$srv_cpu" "$ref_cpu" "$(ratio "$srv_cpu" "$ref_cpu")"
printf '%-34s %12.2f %12.2f %7sx\n' "single-shot head, ms per process" "$one" "$one_ref" "$(ratio "$one" "$one_ref")"
echo
awk -v r="$srv_rate" -v c="$srv_cpu" -v a="$one" -v b="$one_ref" 'BEGIN {
  printf "goal: >= 1000 requests/s: %s (%.0f)\n", (r >= 1000) ? "met" : "NOT met", r
  printf "goal: <= 0.4 ms CPU per request: %s (%.3f)\n", (c <= 0.4) ? "met" : "NOT met", c
  printf "goal: single-shot <= 1.0x curl: %s (%.2fx)\n", (a <= b) ? "met" : "NOT met", a / b
}'
printf 'ROW|request server, %d HEAD lines at once (req/s)|%.0f|%.0f (curl, 32 parallel)|%s\n' \
  "$lines" "$srv_rate" "$ref_rate" "$(ratio "$ref_rate" "$srv_rate")"
printf 'ROW|request server, CPU per HEAD (ms)|%.3f|%.3f (curl, 32 parallel)|%s\n' \
  "$srv_cpu" "$ref_cpu" "$(ratio "$srv_cpu" "$ref_cpu")"
printf 'ROW|single-shot head, one process per request (ms)|%.2f|%.2f (curl -I)|%s\n' \
  "$one" "$one_ref" "$(ratio "$one" "$one_ref")"
