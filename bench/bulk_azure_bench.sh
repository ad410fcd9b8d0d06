#!/usr/bin/env bash
# Azure bulk download benchmark: a container of BENCH_BULK_OBJECTS blobs of 64 KiB (in ten
# top-level directories) into an empty local directory by blobferry "downloadall -az
# -download-threads 32" with the stand-in helpers, through bench/wan_relay.py (BENCH_WAN_DELAY_MS,
# default 10 ms, on every chunk each way: a service BENCH_WAN_DELAY_MS x 2 away), which counts the
# requests by method. With BENCH_BLOBFERRY_BASE (another blobferry binary) both take turns, so
# that a change shows as the two rows side by side. Medians of wall time and requests per blob.
#
# usage: bench/bulk_azure_bench.sh BUILD_DIR   (a release build gives the meaningful figures)
# Environment:
#   BENCH_BULK_OBJECTS    number of blobs (default 500)
#   BENCH_RUNS            runs per binary (default 3)
#   BENCH_WAN_DELAY_MS    the relay's delay per chunk and direction (default 10)
#   BENCH_BLOBFERRY_BASE  a second blobferry binary to compare with (optional)
#   BENCH_DIR             where the files go (default: a new directory under /tmp)
#   BF_AZ_*               an already running Azurite (from tests/stores/up.sh's env file);
#                         without them the script starts its own stores and stops them at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "azure bulk bench" "$@"
[[ -x $build/helpers/nodeforge ]] || bench_fail "the helpers of $build not built"
bench_need node python3

objects=${BENCH_BULK_OBJECTS:-500}
runs=${BENCH_RUNS:-3}
wan_delay=${BENCH_WAN_DELAY_MS:-10}
base=${BENCH_BLOBFERRY_BASE:-}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-az-bulk-bench.XXXXXX")
stores=""
container=bf-az-bulk-$$
bench_store=azure

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
relay_pid=""
trap '[[ -n $relay_pid ]] && kill -TERM "$relay_pid" 2>/dev/null; bench_cleanup' EXIT
[[ -z $base || -x $base ]] || bench_fail "$base is not executable"

# The account key reaches blobferry on standard input (-interactive) or on request lines in a
# file of the scratch directory, readable by its owner only; never on a command line.
umask 077
node "$BF_STORE_CLIENT" az mb "$container" >/dev/null
container_made=1
# The blobs: uploaded by blobferry's request server, one upload line each (setup, not measured).
mkdir -p "$work/src"
for ((i = 0; i < objects; i++)); do
  mkdir -p "$work/src/d$((i % 10))"
  head -c 65536 /dev/urandom >"$work/src/d$((i % 10))/obj-$(printf '%06d' "$i")"
done
(cd "$work/src" && find . -type f | sed 's|^\./||') | awk -v e="$BF_AZ_ENDPOINT" \
  -v a="$BF_AZ_ACCOUNT" -v k="$BF_AZ_KEY" -v b="$container" -v d="$work/src" \
  '{ printf "%d -az -e %s -a %s -s %s -b %s -o %s -p %s/%s upload\n", NR, e, a, k, b, $0, d, $0 }' \
  >"$work/uploads"
"$bf" -daemon <"$work/uploads" >"$work/upload.answers" 2>"$work/upload.err"
rm -f "$work/uploads"
[[ $(grep -c ':0$' "$work/upload.answers") == "$objects" ]] ||
  bench_fail "the uploads did not all succeed: $(grep -v ':0$' "$work/upload.answers" | head -n 3)"

az_port=$(echo "$BF_AZ_ENDPOINT" | sed -E 's|^[a-z]+://[^:/]+:([0-9]+).*$|\1|')
az_path=$(echo "$BF_AZ_ENDPOINT" | sed -E 's|^[a-z]+://[^/]+||')
relay_start() {
  rm -f "$work/relay.port" "$work/relay.counts"
  python3 "$root/bench/wan_relay.py" "$work/relay.port" "$work/relay.counts" 127.0.0.1 \
    "$az_port" "$wan_delay" &
  relay_pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ -s $work/relay.port ]] && return 0
    sleep 0.05
  done
  bench_fail "the relay did not start"
}
# relay_stop NAME: appends the run's total requests to $work/NAME.requests.
relay_stop() {
  kill -TERM "$relay_pid"
  wait "$relay_pid" || true
  relay_pid=""
  awk '$1 == "total" { print $2 }' "$work/relay.counts" >>"$work/$1.requests"
  echo "  $1 run requests: $(grep -v '^total' "$work/relay.counts" | tr '\n' ' ')"
}

out=$work/out
run_tool() {
  local name=$1 run=$2 bin=$bf
  [[ $name == base ]] && bin=$base
  rm -rf "$out"
  mkdir "$out"
  sync
  relay_start
  printf '%s\n%s\n' "$BF_AZ_ACCOUNT" "$BF_AZ_KEY" >"$work/keys"
  if ! BLOBFERRY_HELPER_DIR=$build/helpers /usr/bin/time -f '%e %U %S' -o "$work/time" \
    "$bin" -interactive -az -e "http://127.0.0.1:$(cat "$work/relay.port")$az_path" \
    -b "$container" -fset-path "$out" -download-threads 32 downloadall \
    <"$work/keys" >"$work/tool.log" 2>&1; then
    rm -f "$work/keys"
    tail -n 20 "$work/tool.log" >&2
    bench_fail "$name failed"
  fi
  rm -f "$work/keys"
  relay_stop "$name"
  local files
  files=$(find "$out" -type f | wc -l)
  ((files == objects)) || bench_fail "$name left $files files, not $objects"
  if ((run == 1)); then
    (cd "$work/src" && find . -type f -exec md5sum {} + | sort) >"$work/src.sums"
    (cd "$out" && find . -type f -exec md5sum {} + | sort) >"$work/out.sums"
    cmp -s "$work/src.sums" "$work/out.sums" || bench_fail "$name wrote other bytes"
  fi
  tail -n 1 "$work/time" >>"$work/$name"
}

tools=(blobferry)
[[ -n $base ]] && tools+=(base)
echo "azure bulk bench: $objects x 64 KiB through a $wan_delay ms relay, $runs runs each, taking turns"
bench_turns "$runs" run_tool "${tools[@]}"
rm -rf "$out"
bench_note
for t in "${tools[@]}"; do
  w=$(awk '{ print $1 }' "$work/$t" | bench_median)
  c=$(awk '{ print $2 + $3 }' "$work/$t" | bench_median)
  r=$(bench_median <"$work/$t.requests")
  label=$bf
  [[ $t == base ]] && label=$base
  awk -v n="$objects" -v d="$wan_delay" -v w="$w" -v c="$c" -v r="$r" -v l="$label" 'BEGIN {
    printf "ROW|Azure downloadall %d x 64 KiB through a %d ms relay (-download-threads 32, stand-in helpers; %s)|%.2f s wall, %.2f CPU-s, %d requests (%.2f per blob)|-|figures only\n", n, d, l, w, c, r, r / n
  }'
done
