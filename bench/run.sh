#!/usr/bin/env bash
# Download benchmark: one large object from the local S3 store (Ceph RADOS Gateway) into a local
# file, by blobferry and by two other clients in the same run, taking turns:
#   blobferry            download (8 MiB parts, 8 at once: its defaults), content checked
#                        against the object's ETag (on by default)
#   blobferry-nocheck    the same with BLOBFERRY_CONTENT_CHECKS=off
#   blobferry-setetag    the same as blobferry with -setetag (the stand-in helpers): the data
#                        reach stable storage before the stamp, so the two rows give what that
#                        durability costs
#   rclone               rclone copyto --ignore-checksum (its default multi-thread download)
#   rclone-8             rclone copyto --multi-thread-streams 8 --ignore-checksum
#   rclone-8-check       rclone copyto --multi-thread-streams 8, with its default checks
#   aws                  aws s3 cp
# By default the object is stored in 64 MiB parts, so its ETag is a multipart one: blobferry
# fetches it on those part boundaries and compares the ETag its parts' digests compose. With
# BENCH_OBJECT=single it is stored by one PUT, its ETag the MD5 of all its bytes: blobferry then
# hashes its parts in offset order as they arrive, one stream of MD5 over the whole object,
# and rclone has one MD5 to compare too. blobferry without
# checks is measured against rclone without its checksum pass, blobferry with its checks against
# rclone with its own; the difference between the two blobferry rows is the cost of the check.
# Each tool runs BENCH_RUNS times
# (default 3); the medians of wall time, MiB/s, client CPU seconds (user + system) per GiB and
# peak resident memory are printed, then blobferry's ratios to the others, its goals, and
# "ROW|work|blobferry|reference|ratio" lines for the table of make bench (bench/table.sh, which
# also runs the other benchmarks).
#
# usage: bench/run.sh BUILD_DIR
# Environment:
#   BENCH_OBJECT    how the object is stored: multipart (default, 64 MiB parts) or single
#                   (one PUT)
#   BENCH_SIZE_MIB  object size (default 1024); when the store cannot hold it, the size is
#                   halved until it fits and the report says so
#   BENCH_RUNS      runs per tool (default 3)
#   BENCH_TOOLS     the tools to run, blank-separated (default: all seven above)
#   BENCH_DIR       where the downloaded files go (default: a new directory under /tmp)
#   BENCH_BLOBFERRY the blobferry binary to measure (default BUILD_DIR/blobferry)
#   BF_S3_*         an already running store (from tests/stores/up.sh's env file); without
#                   them the script starts its own store and stops it at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init bench "$@"
bench_need rclone aws node /usr/bin/time

size_mib=${BENCH_SIZE_MIB:-1024}
object=${BENCH_OBJECT:-multipart}
case $object in
  multipart)
    put_args=(--part-size $((64 * 1024 * 1024)))
    etag_kind="multipart ETag"
    ;;
  single)
    put_args=()
    etag_kind="single-PUT ETag"
    ;;
  *) bench_fail "BENCH_OBJECT must be multipart or single, not $object" ;;
esac
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-bench.XXXXXX")
stores=""
bucket=bf-bench-$$

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

node "$BF_STORE_CLIENT" s3 mb "$bucket" >/dev/null
bucket_made=1

# The object: random bytes, uploaded in 64 MiB parts or by one PUT. The store keeps objects in
# memory; when it refuses the size, try half of it.
requested=$size_mib
while :; do
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/source"
  if node "$BF_STORE_CLIENT" s3 put "$bucket" obj "$work/source" "${put_args[@]}" \
    >/dev/null 2>"$work/put.err"; then
    break
  fi
  if ((size_mib <= 16)); then
    echo "bench: the store refused even $size_mib MiB:" >&2
    cat "$work/put.err" >&2
    exit 1
  fi
  echo "bench: the store could not hold $size_mib MiB ($(tail -n 1 "$work/put.err")); trying half"
  size_mib=$((size_mib / 2))
done
source_sum=$(md5sum <"$work/source" | cut -d' ' -f1)
rm -f "$work/source"

out=$work/out
# The command line of one tool, downloading into $out. No key appears on a command line:
# blobferry reads them from standard input (-interactive), the others from their environment.
tool_cmd() {
  case $1 in
    blobferry) echo "$bf -interactive -e $BF_S3_ENDPOINT -b $bucket -o obj -p $out download" ;;
    blobferry-nocheck)
      echo "env BLOBFERRY_CONTENT_CHECKS=off $bf -interactive -e $BF_S3_ENDPOINT -b $bucket -o obj -p $out download" ;;
    blobferry-setetag)
      echo "env BLOBFERRY_HELPER_DIR=$build/helpers $bf -interactive -e $BF_S3_ENDPOINT -b $bucket -o obj -p $out -setetag download" ;;
    rclone) echo "rclone copyto --ignore-checksum bench:$bucket/obj $out" ;;
    rclone-8) echo "rclone copyto --multi-thread-streams 8 --ignore-checksum bench:$bucket/obj $out" ;;
    rclone-8-check) echo "rclone copyto --multi-thread-streams 8 bench:$bucket/obj $out" ;;
    aws) echo "aws --endpoint-url $BF_S3_ENDPOINT s3 cp --only-show-errors s3://$bucket/obj $out" ;;
  esac
}

# run_tool NAME RUN: one timed download; appends "wall user sys maxrss_kib" to $work/NAME.
run_tool() {
  local name=$1 run=$2
  rm -f "$out"
  sync
  bench_time_s3_tool "$name" "$(tool_cmd "$name")"
  if ((run == 1)); then
    local sum
    sum=$(md5sum <"$out" | cut -d' ' -f1)
    [[ $sum == "$source_sum" ]] || { echo "bench: $name wrote different bytes" >&2; exit 1; }
  fi
  tail -n 1 "$work/time" >>"$work/$name"
}

read -r -a tools <<<"${BENCH_TOOLS:-blobferry blobferry-nocheck blobferry-setetag rclone rclone-8 rclone-8-check aws}"
echo "bench: $size_mib MiB object ($etag_kind), $runs runs per tool, taking turns; files in $work"
bench_turns "$runs" run_tool "${tools[@]}"
rm -f "$out" "$work/keys"

bench_transfer_report "$size_mib" "${tools[@]}"

# Goals without checks, against the best rclone configuration without its checksum pass (the
# lower of its two figures each): wall at most 0.9x, CPU at most 0.8x; peak memory at most
# concurrency x block size + 32 MiB (8 x 8 MiB + 32 MiB with the defaults). With checks, against
# rclone --multi-thread-streams 8 with its checks: wall at most 0.7x, CPU at most 0.7x (0.75x for
# a single-PUT object, where the one MD5 stream over all the bytes is most of either's CPU).
# The goals need every row they compare; a BENCH_TOOLS subset prints only its own rows.
has() {
  local t
  for t in "$@"; do [[ -n ${wall[$t]:-} ]] || return 1; done
}
cpu_goal=0.7
[[ $object == single ]] && cpu_goal=0.75
echo
if has blobferry-nocheck rclone rclone-8; then
  best_wall=$(for t in rclone rclone-8; do echo "${wall[$t]}"; done | sort -g | head -n 1)
  best_cpu=$(for t in rclone rclone-8; do echo "${cpu[$t]}"; done | sort -g | head -n 1)
  awk -v w="${wall[blobferry-nocheck]}" -v bw="$best_wall" -v c="${cpu[blobferry-nocheck]}" \
    -v bc="$best_cpu" -v m="$size_mib" 'BEGIN {
    printf "without checks: goal wall <= 0.9x best rclone (%.2f s): %.2f s  %s\n", 0.9 * bw, w, (w <= 0.9 * bw) ? "met" : "NOT met"
    printf "without checks: goal CPU <= 0.8x best rclone (%.2f s/GiB): %.2f s/GiB  %s\n", 0.8 * bc, c, (c <= 0.8 * bc) ? "met" : "NOT met"
    printf "ROW|GET %d MiB from the S3 store into a new file, no checks|%.2f s, %.2f CPU-s/GiB|best rclone --ignore-checksum: %.2f s, %.2f CPU-s/GiB|%.2fx wall, %.2fx CPU (goals 0.9, 0.8)\n", m, w, c, bw, bc, w / bw, c / bc
  }'
fi
if has blobferry rclone-8-check; then
  awk -v m="$size_mib" -v vw="${wall[blobferry]}" -v vc="${cpu[blobferry]}" \
    -v rw="${wall[rclone-8-check]}" -v rc="${cpu[rclone-8-check]}" -v kind="$etag_kind" \
    -v g="$cpu_goal" -v r="${rss[blobferry]}" 'BEGIN {
    printf "with checks: goal wall <= 0.7x rclone-8 with its checks (%.2f s): %.2f s  %s\n", 0.7 * rw, vw, (vw <= 0.7 * rw) ? "met" : "NOT met"
    printf "with checks: goal CPU <= %.2fx rclone-8 with its checks (%.2f s/GiB): %.2f s/GiB  %s\n", g, g * rc, vc, (vc <= g * rc) ? "met" : "NOT met"
    printf "goal peak RSS <= 96 MiB: %.1f MiB  %s\n", r, (r <= 96) ? "met" : "NOT met"
    printf "ROW|GET %d MiB with content checks (%s)|%.2f s, %.2f CPU-s/GiB|rclone --multi-thread-streams 8 with its checks: %.2f s, %.2f CPU-s/GiB|%.2fx wall, %.2fx CPU (goals 0.7, %.2f)\n", m, kind, vw, vc, rw, rc, vw / rw, vc / rc, g
    printf "ROW|GET peak memory (MiB, goal <= 96, %s)|%.0f|-|-\n", kind, r
  }'
fi
if has blobferry blobferry-nocheck; then
  awk -v m="$size_mib" -v vw="${wall[blobferry]}" -v vc="${cpu[blobferry]}" \
    -v w="${wall[blobferry-nocheck]}" -v c="${cpu[blobferry-nocheck]}" -v kind="$etag_kind" 'BEGIN {
    printf "ROW|cost of the content checks (GET %d MiB, %s)|with: %.2f s, %.2f CPU-s/GiB|without: %.2f s, %.2f CPU-s/GiB|%+.2f s wall, %+.2f CPU-s/GiB\n", m, kind, vw, vc, w, c, vw - w, vc - c
  }'
fi
if [[ -n ${wall[blobferry-setetag]:-} ]]; then
  awk -v m="$size_mib" -v sw="${wall[blobferry-setetag]}" -v sc="${cpu[blobferry-setetag]}" \
    -v vw="${wall[blobferry]}" -v vc="${cpu[blobferry]}" 'BEGIN {
    printf "ROW|cost of durable data before the stamp (GET %d MiB, -setetag)|with: %.2f s, %.2f CPU-s/GiB|without -setetag: %.2f s, %.2f CPU-s/GiB|%+.2f s wall, %+.2f CPU-s/GiB\n", m, sw, sc, vw, vc, sw - vw, sc - vc
  }'
fi
if ((size_mib != requested)); then
  echo "note: the store could not hold $requested MiB; the object had $size_mib MiB"
fi
bench_note
