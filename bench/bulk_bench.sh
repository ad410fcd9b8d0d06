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

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bf=$build/blobferry
[[ -x $bf && -x $build/helpers/nodeforge ]] || { echo "bulk bench: $bf or its helpers not built" >&2; exit 1; }
for tool in rclone aws node /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bulk bench: $tool not found (run scripts/install-deps.sh)" >&2; exit 1; }
done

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
  unset AWS_CA_BUNDLE AWS_PROFILE
  export AWS_ACCESS_KEY_ID=$BF_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$BF_S3_SECRET_KEY
  export AWS_DEFAULT_REGION=${BF_S3_REGION:-us-east-1}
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
    printf '%s\n%s\n' "$BF_S3_ACCESS_KEY" "$BF_S3_SECRET_KEY" >"$work/keys"
    keys=$work/keys
  fi
  # shellcheck disable=SC2086
  if ! (
    unset AWS_CA_BUNDLE AWS_PROFILE
    export AWS_ACCESS_KEY_ID=$BF_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$BF_S3_SECRET_KEY
    export AWS_DEFAULT_REGION=${BF_S3_REGION:-us-east-1}
    export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Ceph
    export RCLONE_CONFIG_BENCH_ENV_AUTH=true RCLONE_CONFIG_BENCH_ENDPOINT=$BF_S3_ENDPOINT
    export RCLONE_CONFIG_BENCH_REGION=${BF_S3_REGION:-us-east-1}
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
for ((run = 1; run <= runs; run++)); do
  for t in "${tools[@]}"; do
    run_tool "$t" "$run"
    printf '  run %d %-12s %s\n' "$run" "$t" "$(tail -n 1 "$work/$t")"
  done
done
rm -rf "$out" "$work/keys"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A rate cpu rss
for t in "${tools[@]}"; do
  rate[$t]=$(awk -v n="$objects" '{ print n / $1 }' "$work/$t" | median)
  cpu[$t]=$(awk -v n="$objects" '{ print ($2 + $3) * 1000 / n }' "$work/$t" | median)
  rss[$t]=$(awk '{ print $4 / 1024 }' "$work/$t" | median)
done

echo
printf '%-12s %10s %18s %13s\n' tool "objects/s" "CPU s/1000 objs" "peak RSS MiB"
for t in "${tools[@]}"; do
  printf '%-12s %10.1f %18.2f %13.1f\n' "$t" "${rate[$t]}" "${cpu[$t]}" "${rss[$t]}"
done
best_bf=$(printf '%s\n' "${rate[blobferry]}" "${rate[blobferry-32]}" | sort -g | tail -n 1)
echo
awk -v b="$best_bf" -v r="${rate[rclone-32]}" 'BEGIN {
  printf "goal objects/s >= 1.5 x rclone --transfers 32 (%.1f): %.1f (%.2f x)  %s\n",
    1.5 * r, b, b / r, (b >= 1.5 * r) ? "met" : "NOT met" }'
echo "note: figures from a shared machine ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
