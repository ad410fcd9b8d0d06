#!/usr/bin/env bash
# Bulk download benchmark: a bucket of BENCH_BULK_OBJECTS objects of 64 KiB (in ten top-level
# directories) into an empty local directory, by blobferry "downloadall" with the stand-in
# helpers (a lookup, an entry creation and a stamp per object, which the other tools do not
# do) and by other clients, taking turns:
#   blobferry      downloadall (8 workers: its default)
#   blobferry-32   downloadall -download-threads 32
#   rclone         rclone copy (its defaults: 4 transfers)
#   rclone-32      rclone copy --transfers 32
#   aws            aws s3 cp --recursive
# Each tool runs BENCH_RUNS times (default 3); the medians of objects/s, client CPU seconds per
# 1000 objects (user + system, the helper processes included) and peak resident memory are
# printed, then the goal: blobferry at least 1.5 x the objects/s of rclone --transfers 32.
#
# usage: bench/bulk_bench.sh BUILD_DIR   (a release build gives the meaningful figures)
# Environment:
#   BENCH_BULK_OBJECTS  number of objects (default 2000)
#   BENCH_RUNS          runs per tool (default 3)
#   BENCH_DIR           where the files go (default: a new directory under /tmp)
#   BF_S3_*             an already running store (from tests/stores/up.sh's env file); without
#                       them the script starts its own store and stops it at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "bulk bench" "$@"
[[ -x $build/helpers/nodeforge ]] || bench_fail "the helpers of $build not built"
bench_need rclone aws node /usr/bin/time

export AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED=true
objects=${BENCH_BULK_OBJECTS:-2000}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-bulk-bench.XXXXXX")
stores=""
bucket=bf-bulk-bench-$$

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

# Fills the bucket with 64 KiB objects of random bytes, uploaded with the AWS CLI.
mkdir -p "$work/src"
for ((i = 0; i < objects; i++)); do
  mkdir -p "$work/src/d$((i % 10))"
  head -c 65536 /dev/urandom >"$work/src/d$((i % 10))/obj-$(printf '%06d' "$i")"
done
node "$BF_STORE_CLIENT" s3 mb "$bucket" >/dev/null
(
  bench_s3_clients_env
  aws --endpoint-url "$BF_S3_ENDPOINT" s3 cp --recursive --only-show-errors "$work/src" "s3://$bucket"
)
rm -rf "$work/src"
bucket_made=1

out=$work/out
tool_cmd() {
  local bfargs="-interactive -e $BF_S3_ENDPOINT -b $bucket -fset-path $out"
  case $1 in
    blobferry) echo "$bf $bfargs downloadall" ;;
    blobferry-32) echo "$bf $bfargs -download-threads 32 downloadall" ;;
    rclone) echo "rclone copy bench:$bucket $out" ;;
    rclone-32) echo "rclone copy --transfers 32 bench:$bucket $out" ;;
    aws) echo "aws --endpoint-url $BF_S3_ENDPOINT s3 cp --recursive --only-show-errors s3://$bucket $out" ;;
  esac
}

# run_tool NAME RUN: one timed bulk download into an empty directory; appends
# "wall user sys maxrss_kib" to $work/NAME.
run_tool() {
  local name=$1 run=$2 cmd keys=/dev/null
  rm -rf "$out"
  mkdir "$out"
  sync
  cmd=$(tool_cmd "$name")
  if [[ $name == blobferry* ]]; then
    bench_keys "$work/keys"
    keys=$work/keys
  fi
  # shellcheck disable=SC2086
  if ! (
    bench_s3_clients_env
    export BLOBFERRY_HELPER_DIR=$build/helpers
    exec /usr/bin/time -f '%e %U %S %M' -o "$work/time" $cmd <"$keys" >"$work/tool.log" 2>&1
  ); then
    echo "bulk bench: $name failed:" >&2
    tail -n 20 "$work/tool.log" >&2
    exit 1
  fi
  local files bytes
  files=$(find "$out" -type f | wc -l)
  bytes=$(find "$out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  if ((files != objects || bytes != objects * 65536)); then
    echo "bulk bench: $name left $files files of $bytes bytes, not $objects of 64 KiB" >&2
    tail -n 5 "$work/tool.log" >&2
    exit 1
  fi
  tail -n 1 "$work/time" >>"$work/$name"
}

tools=(blobferry blobferry-32 rclone rclone-32 aws)
echo "bulk bench: $objects objects of 64 KiB, $runs runs per tool, taking turns; files in $work"
bench_turns "$runs" run_tool "${tools[@]}"
rm -rf "$out" "$work/keys"

declare -A rate cpu rss
for t in "${tools[@]}"; do
  rate[$t]=$(awk -v n="$objects" '{ print n / $1 }' "$work/$t" | bench_median)
  cpu[$t]=$(awk -v n="$objects" '{ print ($2 + $3) * 1000 / n }' "$work/$t" | bench_median)
  rss[$t]=$(awk '{ print $4 / 1024 }' "$work/$t" | bench_median)
done

echo
printf '%-12s %10s %18s %13s\n' tool "objects/s" "CPU s/1000 objs" "peak RSS MiB"
for t in "${tools[@]}"; do
  printf '%-12s %10.1f %18.2f %13.1f\n' "$t" "${rate[$t]}" "${cpu[$t]}" "${rss[$t]}"
done
# The better of the two blobferry runs.
best_t=$(awk -v a="${rate[blobferry]}" -v b="${rate[blobferry-32]}" 'BEGIN { print (b > a) ? "blobferry-32" : "blobferry" }')
best_bf=${rate[$best_t]}
echo
awk -v b="$best_bf" -v r="${rate[rclone-32]}" 'BEGIN {
  printf "goal objects/s >= 1.5 x rclone --transfers 32 (%.1f): %.1f (%.2f x)  %s\n",
    1.5 * r, b, b / r, (b >= 1.5 * r) ? "met" : "NOT met" }'
# The row of the table of make bench (bench/table.sh): the better blobferry run against rclone
# with 32 transfers, as wall time for the whole bucket.
awk -v n="$objects" -v b="$best_bf" -v r="${rate[rclone-32]}" -v bc="${cpu[$best_t]}" \
  -v rc="${cpu[rclone-32]}" -v t="$best_t" 'BEGIN {
    printf "ROW|downloadall %d objects of 64 KiB from the S3 store|%.2f s (%.0f objects/s), %.2f CPU-s/1000 (%s)|%.2f s (%.0f objects/s), %.2f CPU-s/1000 (rclone --transfers 32)|%.2fx wall\n", n, n / b, b, bc, t, n / r, r, rc, r / b
  }'
bench_note
