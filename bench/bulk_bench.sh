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
#   blobferry-wan  downloadall -download-threads 32 through bench/wan_relay.py (BENCH_WAN_DELAY_MS,
#                  default 10 ms, on every chunk each way: a store BENCH_WAN_DELAY_MS x 2 away)
#   rclone-wan     rclone copy --transfers 32 through its own relay of the same delay
# The relays count the requests by method: those on objects, and those on the bucket itself (the
# bucket lookup, the listing pages) apart.
# Each tool runs BENCH_RUNS times (default 3) under bench/proctime.py; the medians of wall time,
# objects/s, client CPU seconds per 1000 objects (user + system, the helper processes included),
# the CPU seconds per 1000 objects of the tool's own process alone (its threads, not its
# children: for blobferry, without the helpers) and peak resident memory (the largest single
# process) are printed, then the goals against rclone --transfers 32: blobferry -download-threads
# 32 at most 1.0 x its wall time, below its peak memory, its own CPU per object at most rclone's
# CPU per object; and the older goal of 1.5 x its objects/s.
#
# usage: bench/bulk_bench.sh BUILD_DIR   (a release build gives the meaningful figures)
# Environment:
#   BENCH_BULK_OBJECTS  number of objects (default 2000)
#   BENCH_RUNS          runs per tool (default 3)
#   BENCH_BULK_TOOLS    the tools to run, blank-separated (default: all seven above; the goals
#                       need blobferry-32 and rclone-32, the WAN row blobferry-wan and rclone-wan)
#   BENCH_WAN_DELAY_MS  the relays' delay per chunk and direction (default 10)
#   BENCH_DIR           where the files go (default: a new directory under /tmp)
#   BF_S3_*             an already running store (from tests/stores/up.sh's env file); without
#                       them the script starts its own store and stops it at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "bulk bench" "$@"
[[ -x $build/helpers/nodeforge ]] || bench_fail "the helpers of $build not built"
bench_need rclone aws node python3

export AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED=true
objects=${BENCH_BULK_OBJECTS:-2000}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-bulk-bench.XXXXXX")
stores=""
bucket=bf-bulk-bench-$$

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
relay_pid=""
trap '[[ -n $relay_pid ]] && kill -TERM "$relay_pid" 2>/dev/null; bench_cleanup' EXIT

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
wan_delay=${BENCH_WAN_DELAY_MS:-10}
# tool_cmd NAME ENDPOINT: the command line of one tool, reaching the store at ENDPOINT (rclone
# takes it from RCLONE_CONFIG_BENCH_ENDPOINT).
tool_cmd() {
  local bfargs="-interactive -e $2 -b $bucket -fset-path $out"
  case $1 in
    blobferry) echo "$bf $bfargs downloadall" ;;
    blobferry-32 | blobferry-wan) echo "$bf $bfargs -download-threads 32 downloadall" ;;
    rclone) echo "rclone copy bench:$bucket $out" ;;
    rclone-32 | rclone-wan) echo "rclone copy --transfers 32 bench:$bucket $out" ;;
    aws) echo "aws --endpoint-url $BF_S3_ENDPOINT s3 cp --recursive --only-show-errors s3://$bucket $out" ;;
  esac
}

# relay_start / relay_stop NAME: a relay of the set delay in front of the store for one run; its
# request counts are appended to $work/NAME.requests as "objects bucket" (the requests on objects,
# and on the bucket itself).
relay_start() {
  rm -f "$work/relay.port" "$work/relay.counts"
  python3 "$root/bench/wan_relay.py" "$work/relay.port" "$work/relay.counts" 127.0.0.1 \
    "$(echo "$BF_S3_ENDPOINT" | sed -E 's|^[a-z]+://[^:/]+:([0-9]+).*$|\1|')" "$wan_delay" &
  relay_pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ -s $work/relay.port ]] && return 0
    sleep 0.05
  done
  bench_fail "the relay did not start"
}
relay_stop() {
  kill -TERM "$relay_pid"
  wait "$relay_pid" || true
  relay_pid=""
  awk '$1 == "total" { next } $1 ~ /^bucket-/ { b += $2; next } { o += $2 }
    END { print o + 0, b + 0 }' "$work/relay.counts" >>"$work/$1.requests"
  echo "  $1 run requests: $(grep -v '^total' "$work/relay.counts" | tr '\n' ' ')"
}

# run_tool NAME RUN: one timed bulk download into an empty directory; appends
# "wall user sys maxrss_kib self_user self_sys" to $work/NAME.
run_tool() {
  local name=$1 run=$2 cmd keys=/dev/null endpoint=$BF_S3_ENDPOINT
  rm -rf "$out"
  mkdir "$out"
  sync
  if [[ $name == *-wan ]]; then
    relay_start
    endpoint=http://127.0.0.1:$(cat "$work/relay.port")
  fi
  cmd=$(tool_cmd "$name" "$endpoint")
  if [[ $name == blobferry* ]]; then
    bench_keys "$work/keys"
    keys=$work/keys
  fi
  # shellcheck disable=SC2086
  if ! (
    bench_s3_clients_env
    export RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint
    export BLOBFERRY_HELPER_DIR=$build/helpers
    : >"$work/time"
    exec python3 "$root/bench/proctime.py" "$work/time" $cmd <"$keys" >"$work/tool.log" 2>&1
  ); then
    echo "bulk bench: $name failed:" >&2
    tail -n 20 "$work/tool.log" >&2
    exit 1
  fi
  [[ $name == *-wan ]] && relay_stop "$name"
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

read -r -a tools <<<"${BENCH_BULK_TOOLS:-blobferry blobferry-32 rclone rclone-32 aws blobferry-wan rclone-wan}"
echo "bulk bench: $objects objects of 64 KiB, $runs runs per tool, taking turns; files in $work"
bench_turns "$runs" run_tool "${tools[@]}"
rm -rf "$out" "$work/keys"

declare -A wall rate cpu own rss
for t in "${tools[@]}"; do
  wall[$t]=$(awk '{ print $1 }' "$work/$t" | bench_median)
  rate[$t]=$(awk -v n="$objects" '{ print n / $1 }' "$work/$t" | bench_median)
  cpu[$t]=$(awk -v n="$objects" '{ print ($2 + $3) * 1000 / n }' "$work/$t" | bench_median)
  own[$t]=$(awk -v n="$objects" '{ print ($5 + $6) * 1000 / n }' "$work/$t" | bench_median)
  rss[$t]=$(awk '{ print $4 / 1024 }' "$work/$t" | bench_median)
done

echo
printf '%-12s %8s %10s %16s %16s %13s\n' tool "wall s" "objects/s" "CPU s/1000 all" "CPU s/1000 own" \
  "peak RSS MiB"
for t in "${tools[@]}"; do
  printf '%-12s %8.2f %10.1f %16.2f %16.2f %13.1f\n' "$t" "${wall[$t]}" "${rate[$t]}" "${cpu[$t]}" \
    "${own[$t]}" "${rss[$t]}"
done
# The WAN row: blobferry and rclone with 32 workers each through relays of the same delay, their
# median wall times and request counts.
if [[ -n ${wall[blobferry-wan]:-} && -n ${wall[rclone-wan]:-} ]]; then
  bo_req=$(awk '{ print $1 }' "$work/blobferry-wan.requests" | bench_median)
  bb_req=$(awk '{ print $2 }' "$work/blobferry-wan.requests" | bench_median)
  ro_req=$(awk '{ print $1 }' "$work/rclone-wan.requests" | bench_median)
  rb_req=$(awk '{ print $2 }' "$work/rclone-wan.requests" | bench_median)
  echo
  awk -v n="$objects" -v d="$wan_delay" -v bw="${wall[blobferry-wan]}" -v rw="${wall[rclone-wan]}" \
    -v bo="$bo_req" -v bb="$bb_req" -v ro="$ro_req" -v rb="$rb_req" 'BEGIN {
    printf "goal WAN wall <= 1.1 x rclone --transfers 32 through the relay (%.2f s): %.2f s (%.2f x)  %s\n", rw, bw, bw / rw, (bw <= 1.1 * rw) ? "met" : "NOT met"
    printf "goal WAN object requests <= 1.0 per object: %d for %d objects (%.2f per object; %d on the bucket)  %s\n", bo, n, bo / n, bb, (bo <= n) ? "met" : "NOT met"
    printf "ROW|downloadall %d x 64 KiB through a %d ms relay (each way) vs rclone --transfers 32 (-download-threads 32, stand-in helpers)|%.2f s wall, %d object + %d bucket requests (%.2f per object)|%.2f s wall, %d object + %d bucket requests (%.2f per object)|%.2fx wall (goal 1.1)\n", n, d, bw, bo, bb, bo / n, rw, ro, rb, ro / n, bw / rw
  }'
fi
if [[ -z ${wall[blobferry-32]:-} || -z ${wall[rclone-32]:-} ]]; then
  echo "bulk bench: blobferry-32 or rclone-32 not run; no goals and no local row"
  bench_note
  exit 0
fi
# The lower bound that the helper processes set: a bulk download of this bucket runs the helper
# 2 x objects + 10 times (an entry and a stamp per object, one entry per directory); starting the
# stand-in that many times with no work to do, as many at once as there are processors (its best
# case here), is what the starts alone cost, whatever the downloader around them does.
starts=$((2 * objects + 10))
read -r floor_wall floor_user floor_sys < <(python3 "$root/bench/start_floor.py" "$(nproc)" "$starts" \
  "$build/helpers/tagforge")
echo
awk -v s="$starts" -v fw="$floor_wall" -v fu="$floor_user" -v fs="$floor_sys" \
  -v rw="${wall[rclone-32]}" 'BEGIN {
    printf "floor: %d stand-in starts with no work, %d at a time: %.2f s wall (%.2f x rclone --transfers 32), %.2f ms CPU per start\n", s, '"$(nproc)"', fw, fw / rw, (fu + fs) * 1000 / s
  }'
# The goals and the row of the table of make bench (bench/table.sh): blobferry with 32 workers
# against rclone with 32 transfers, the medians of the same runs.
echo
awk -v n="$objects" -v fw="$floor_wall" -v bw="${wall[blobferry-32]}" -v rw="${wall[rclone-32]}" \
  -v bc="${cpu[blobferry-32]}" -v rc="${cpu[rclone-32]}" -v bo="${own[blobferry-32]}" \
  -v br="${rss[blobferry-32]}" -v rr="${rss[rclone-32]}" 'BEGIN {
    printf "goal wall <= 1.0 x rclone --transfers 32 (%.2f s): %.2f s (%.2f x)  %s\n", rw, bw, bw / rw, (bw <= rw) ? "met" : "NOT met"
    printf "goal objects/s >= 1.5 x rclone --transfers 32 (%.1f): %.1f (%.2f x)  %s\n", 1.5 * n / rw, n / bw, rw / bw, (rw >= 1.5 * bw) ? "met" : "NOT met"
    printf "goal own CPU per object <= rclone CPU per object (%.2f s/1000): %.2f s/1000 (%.2f x)  %s\n", rc, bo, bo / rc, (bo <= rc) ? "met" : "NOT met"
    printf "goal wall <= 1.1 x the helper-start floor (%.2f s): %.2f s (%.2f x)  %s\n", fw, bw, bw / fw, (bw <= 1.1 * fw) ? "met" : "NOT met"
    printf "goal peak RSS < rclone (%.1f MiB): %.1f MiB (%.2f x)  %s\n", rr, br, br / rr, (br < rr) ? "met" : "NOT met"
    printf "ROW|downloadall %d x 64 KiB vs rclone --transfers 32 (-download-threads 32, stand-in helpers)|%.2f s wall, CPU %.2f s/1000 objs (helpers included), own CPU %.2f s/1000, %.0f MiB|%.2f s wall, CPU %.2f s/1000 objs, %.0f MiB|%.2fx wall, %.2fx CPU, own CPU %.2fx rclone CPU, %.2fx RSS (goals 1.0, -, 1.0, <1); helper starts alone %.2fx, wall %.2fx the helper-start floor (goal 1.1)\n", n, bw, bc, bo, br, rw, rc, rr, bw / rw, bc / rc, bo / rc, br / rr, fw / rw, bw / fw
  }'
bench_note
