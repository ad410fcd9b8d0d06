#!/usr/bin/env bash
# TLS benchmark: the same work over HTTPS through the local S3 store's TLS front (nginx, with the
# throw-away CA of tests/stores/up.sh), beside a peer or beside plain HTTP in the same run,
# taking turns:
#   1. GET one large object into a new file: blobferry download (content checks off) against
#      rclone copyto --multi-thread-streams 8 --ignore-checksum, both through the TLS front;
#   2. the request server (`blobferry -daemon`) given BENCH_LINES "head" lines over HTTPS and
#      the same lines over plain HTTP; for the HTTPS runs the front's log gives the connections
#      opened and their handshakes, full or resumed;
#   3. single-shot `blobferry ... head` over HTTPS against `curl -I` of a presigned URL, one
#      process per request, each timed on its own.
# blobferry trusts the test CA through AWS_CA_BUNDLE (on top of the system's bundle), curl
# through --capath (on top of its default bundle, the same trust); rclone takes it with
# --ca-cert. Medians, ratios, goals and "ROW|work|blobferry|reference|ratio" lines for the table
# of make bench (bench/table.sh).
#
# usage: bench/tls_bench.sh BUILD_DIR
# Environment:
#   BENCH_SIZE_MIB  object size for the GET (default 1024)
#   BENCH_RUNS      runs per tool (default 3)
#   BENCH_LINES     request lines per server run (default 2000)
#   BENCH_SINGLE    single-shot processes per tool (default 60)
#   BENCH_DIR       scratch directory parent (default /tmp)
#   BENCH_BLOBFERRY the blobferry binary to measure (default BUILD_DIR/blobferry)
#   BF_S3_*, BF_TEST_CA, BF_TEST_CA_DIR, BF_STORES_DIR
#                   running stores with their TLS fronts (tests/stores/up.sh's env file);
#                   without them the script starts its own and stops them at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "tls bench" "$@"
bench_need rclone curl node /usr/bin/time

size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}
lines=${BENCH_LINES:-2000}
single=${BENCH_SINGLE:-60}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-tlsbench.XXXXXX")
stores=""
bucket=bf-tlsbench-$$

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
[[ -n ${BF_S3_HTTPS_ENDPOINT:-} && -r ${BF_TEST_CA:-} && -d ${BF_TEST_CA_DIR:-} ]] ||
  bench_fail "the stores' environment names no TLS front (BF_S3_HTTPS_ENDPOINT, BF_TEST_CA, BF_TEST_CA_DIR)"
https=$BF_S3_HTTPS_ENDPOINT
front_log=${BF_STORES_DIR:-}/log/nginx-tls.log

node "$BF_STORE_CLIENT" s3 mb "$bucket" >/dev/null
bucket_made=1
# shellcheck disable=SC2317  # called by bench/stores.sh's clean-up
bench_empty_bucket() {
  node "$BF_STORE_CLIENT" s3 rm "$bucket" obj >/dev/null 2>&1
  node "$BF_STORE_CLIENT" s3 rm "$bucket" small >/dev/null 2>&1
}
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/source"
node "$BF_STORE_CLIENT" s3 put "$bucket" obj "$work/source" --part-size $((64 * 1024 * 1024)) >/dev/null ||
  bench_fail "the store refused a $size_mib MiB object (try a smaller BENCH_SIZE_MIB)"
source_sum=$(md5sum <"$work/source" | cut -d' ' -f1)
rm -f "$work/source"
head -c 4096 /dev/urandom >"$work/small"
node "$BF_STORE_CLIENT" s3 put "$bucket" small "$work/small" >/dev/null

umask 077
bench_keys "$work/keys"
echo "tls bench: $https (front log: ${front_log:-none}); load $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- 1. GET over HTTPS
out=$work/out
get_cmd() {
  case $1 in
    # Content checks off, as rclone's --ignore-checksum: this row measures TLS; what the checks
    # cost has its own rows (bench/run.sh).
    blobferry) echo "env AWS_CA_BUNDLE=$BF_TEST_CA BLOBFERRY_CONTENT_CHECKS=off $bf -interactive -e $https -b $bucket -o obj -p $out download" ;;
    rclone-8) echo "rclone copyto --ca-cert $BF_TEST_CA --multi-thread-streams 8 --ignore-checksum bench:$bucket/obj $out" ;;
  esac
}
run_get() {
  local name=$1 run=$2
  rm -f "$out"
  sync
  BF_S3_ENDPOINT=$https bench_time_s3_tool "$name" "$(get_cmd "$name")"
  if ((run == 1)); then
    [[ $(md5sum <"$out" | cut -d' ' -f1) == "$source_sum" ]] || bench_fail "$name wrote different bytes"
  fi
  tail -n 1 "$work/time" >>"$work/$name"
}
echo
echo "GET $size_mib MiB over HTTPS, $runs runs per tool, taking turns"
bench_turns "$runs" run_get blobferry rclone-8
rm -f "$out"
bench_transfer_report "$size_mib" blobferry rclone-8

# ---- 2. the request server, HTTPS and HTTP in turns
mkdir -p "$work/props"
requests_for() {
  awk -v n="$lines" -v e="$1" -v a="$BF_S3_ACCESS_KEY" -v s="$BF_S3_SECRET_KEY" -v b="$bucket" \
    -v d="$work/props" \
    'BEGIN { for (i = 1; i <= n; i++) printf "%d -e %s -a %s -s %s -b %s -o small -p %s/%d head\n", i, e, a, s, b, d, i }'
}
requests_for "$https" >"$work/requests.https"
requests_for "$BF_S3_ENDPOINT" >"$work/requests.http"
# front_counts FROM: "connections full resumed" of the front's log lines after line FROM.
front_counts() {
  tail -n +$(($1 + 1)) "$front_log" | awk '
    { if (!($1 in kind)) { kind[$1] = $3; n++; if ($3 == "r") r++; else f++ } }
    END { printf "%d %d %d\n", n, f, r }'
}
run_server() {
  local name=$1 run=$2 scheme=${1#server-} before=0
  [[ -f $front_log ]] && before=$(wc -l <"$front_log")
  rm -f "$work/props/"*
  AWS_CA_BUNDLE=$BF_TEST_CA /usr/bin/time -f '%e %U %S' -o "$work/time" \
    "$bf" -daemon <"$work/requests.$scheme" >"$work/answers" 2>"$work/server.err"
  local ok
  ok=$(grep -c ':0$' "$work/answers" || true)
  ((ok == lines)) || { tail -n 5 "$work/server.err" >&2; bench_fail "$name answered $ok of $lines with 0"; }
  if [[ $scheme == https && -f $front_log ]]; then
    sleep 0.2  # the front writes its line once each answer is sent
    echo "$(tail -n 1 "$work/time") $(front_counts "$before")" >>"$work/$name"
  else
    tail -n 1 "$work/time" >>"$work/$name"
  fi
}
echo
echo "request server, $lines head lines over HTTPS and over HTTP, $runs runs each, taking turns"
bench_turns "$runs" run_server server-https server-http
rm -f "$work/requests.https" "$work/requests.http"
rate() { awk -v n="$lines" '{ print n / $1 }' "$work/$1" | bench_median; }
srv_https=$(rate server-https)
srv_http=$(rate server-http)
if [[ -f $front_log ]]; then
  # The counts of the run with the median number of connections.
  read -r conns full resumed < <(awk '{ print $4, $5, $6 }' "$work/server-https" | sort -n |
    awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }')
  counts="$conns connections, $((full + resumed)) handshakes ($full full, $resumed resumed)"
else
  counts="no front log: connections and handshakes not counted"
fi

# ---- 3. single-shot head over HTTPS against curl -I
url=$(BF_S3_ENDPOINT=$https bench_presign_head "$bucket" small)
once() {
  local name=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" >/dev/null || bench_fail "$name failed"
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$work/$name.ms"
}
single_bf() {
  AWS_CA_BUNDLE=$BF_TEST_CA "$bf" -interactive -e "$https" -b "$bucket" -o small \
    -p "$work/props/s" head <"$work/keys"
}
single_curl() { curl -s -f -I -o /dev/null --capath "$BF_TEST_CA_DIR" "$url"; }
echo
echo "single-shot head over HTTPS, $single processes per tool, order swapped every round"
for ((i = 0; i < single; i++)); do
  if ((i % 2 == 0)); then
    once single single_bf
    once curl-single single_curl
  else
    once curl-single single_curl
    once single single_bf
  fi
done
one=$(bench_median <"$work/single.ms")
one_ref=$(bench_median <"$work/curl-single.ms")

echo
awk -v w="${wall[blobferry]}" -v rw="${wall[rclone-8]}" -v c="${cpu[blobferry]}" \
  -v rc="${cpu[rclone-8]}" -v s="$srv_https" -v h="$srv_http" -v a="$one" -v b="$one_ref" \
  -v m="$size_mib" -v n="$lines" -v counts="$counts" 'BEGIN {
    printf "request server over HTTPS: %.0f req/s, over HTTP %.0f req/s; %s (median of the HTTPS runs)\n", s, h, counts
    printf "single-shot head over HTTPS: %.2f ms per process, curl -I %.2f ms\n", a, b
    printf "goal GET wall <= 0.9x rclone-8: %.2fx  %s\n", w / rw, (w <= 0.9 * rw) ? "met" : "NOT met"
    printf "goal GET CPU <= 0.9x rclone-8: %.2fx  %s\n", c / rc, (c <= 0.9 * rc) ? "met" : "NOT met"
    printf "goal server HTTPS >= 0.8x its HTTP rate: %.2fx  %s\n", s / h, (s >= 0.8 * h) ? "met" : "NOT met"
    printf "goal single-shot <= 1.0x curl: %.2fx  %s\n", a / b, (a <= b) ? "met" : "NOT met"
    printf "ROW|GET %d MiB over HTTPS (TLS front)|%.2f s, %.2f CPU-s/GiB|rclone --multi-thread-streams 8: %.2f s, %.2f CPU-s/GiB|%.2fx wall, %.2fx CPU (goals 0.9, 0.9)\n", m, w, c, rw, rc, w / rw, c / rc
    printf "ROW|request server over HTTPS, %d head lines (req/s; %s)|%.0f|%.0f (itself over HTTP)|%.2fx rate (goal >= 0.8)\n", n, counts, s, h, s / h
    printf "ROW|single-shot head over HTTPS, one process per request (ms)|%.2f|%.2f (curl -I)|%.2fx (goal <= 1.0)\n", a, b, a / b
  }'
bench_note
