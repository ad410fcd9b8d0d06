#!/usr/bin/env bash
# Upload benchmark: one large local file into the local S3 store (Ceph RADOS Gateway), by
# blobferry and by three other clients in the same run, taking turns:
#   blobferry  upload (8 MiB parts, 5 at once: its defaults), each part with Content-MD5 and its
#              ETag checked (the content checks, on by default)
#   bf-nocheck the same with BLOBFERRY_CONTENT_CHECKS=off: what the checks cost
#   rclone     rclone copyto
#   aws        aws s3 cp
#   curl       one unsigned PUT of the whole file to a presigned URL (the floor: no signing,
#              no parts, one stream)
# Each tool runs BENCH_RUNS times (default 3); the medians of wall time, MiB/s, client CPU
# seconds (user + system) per GiB and peak resident memory are printed, then blobferry's ratios
# to the others and its goals.
#
# usage: bench/upload.sh BUILD_DIR
# Environment:
#   BENCH_SIZE_MIB  file size (default 1024); when the store cannot hold it, the size is halved
#                   until it fits and the report says so
#   BENCH_RUNS      runs per tool (default 3)
#   BENCH_DIR       where the file is made (default: a new directory under /tmp)
#   BF_S3_*         an already running store (from tests/stores/up.sh's env file); without
#                   them the script starts its own store and stops it at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init bench "$@"
bench_need rclone aws curl node /usr/bin/time

size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-upbench.XXXXXX")
stores=""
bucket=bf-upbench-$$

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

node "$BF_STORE_CLIENT" s3 mb "$bucket" >/dev/null
bucket_made=1

# The gateway frees the data of deleted objects only when its garbage collector runs, hours
# later by default, and the store keeps everything in memory: a few deleted 1 GiB uploads would
# fill it. When the store is a local one of tests/stores (its admin keyring at hand), deleted
# data is collected at once.
reclaim() {
  local ceph=${BF_STORES_DIR:-/nonexistent}/ceph
  [[ -f $ceph/ceph.conf ]] && command -v radosgw-admin >/dev/null || return 0
  radosgw-admin -c "$ceph/ceph.conf" -k "$ceph/ceph.client.admin.keyring" gc process \
    --include-all >/dev/null 2>&1 || true
}
# forget KEY: deletes an object and collects its data.
forget() {
  node "$BF_STORE_CLIENT" s3 rm "$bucket" "$1" >/dev/null 2>&1 || true
  reclaim
}

src=$work/source
# The store keeps objects in memory; when it refuses the size, try half of it.
requested=$size_mib
while :; do
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$src"
  if node "$BF_STORE_CLIENT" s3 put "$bucket" probe "$src" --part-size $((64 * 1024 * 1024)) \
    >/dev/null 2>"$work/put.err"; then
    forget probe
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
source_sum=$(md5sum <"$src" | cut -d' ' -f1)

# The command line of one tool, uploading $src as the object "obj-NAME". No key appears on a
# command line: blobferry reads them from standard input (-interactive), rclone and the AWS CLI
# from their environment, and curl reads a URL presigned beforehand from a config file.
tool_cmd() {
  case $1 in
    blobferry) echo "$bf -interactive -e $BF_S3_ENDPOINT -b $bucket -o obj-$1 -p $src upload" ;;
    bf-nocheck) echo "env BLOBFERRY_CONTENT_CHECKS=off $bf -interactive -e $BF_S3_ENDPOINT -b $bucket -o obj-$1 -p $src upload" ;;
    rclone) echo "rclone copyto $src bench:$bucket/obj-$1" ;;
    aws) echo "aws --endpoint-url $BF_S3_ENDPOINT s3 cp --only-show-errors $src s3://$bucket/obj-$1" ;;
    curl) echo "curl -sS -f -o /dev/null -T $src -K $work/curl.conf" ;;
  esac
}

# run_tool NAME RUN: one timed upload; appends "wall user sys maxrss_kib" to $work/NAME.
run_tool() {
  local name=$1 run=$2
  if [[ $name == curl ]]; then
    printf 'url = "%s"\n' "$(node "$BF_STORE_CLIENT" s3 presign-put "$bucket" "obj-$name")" \
      >"$work/curl.conf"
  fi
  # Both blobferry runs read their keys the same way.
  bench_time_s3_tool "$([[ $name == bf-nocheck ]] && echo blobferry || echo "$name")" \
    "$(tool_cmd "$name")"
  rm -f "$work/curl.conf"
  if ((run == 1)); then
    local sum
    sum=$(node "$BF_STORE_CLIENT" s3 get "$bucket" "obj-$name" - | md5sum | cut -d' ' -f1)
    [[ $sum == "$source_sum" ]] || { echo "bench: $name stored different bytes" >&2; exit 1; }
  fi
  tail -n 1 "$work/time" >>"$work/$name"
  forget "obj-$name"
}

tools=(blobferry bf-nocheck rclone aws curl)
echo "bench: upload of a $size_mib MiB file, $runs runs per tool, taking turns"
cat "$src" >/dev/null  # in the page cache for every tool alike
bench_turns "$runs" run_tool "${tools[@]}"
rm -f "$work/keys"

bench_transfer_report "$size_mib" "${tools[@]}"

# Goals: with the content checks, wall no worse than curl's single unverified PUT and CPU at most
# half of rclone's; without them, CPU at most 0.6 s/GiB; memory at most 5 parts of 8 MiB + 32 MiB.
echo
awk -v w="${wall[blobferry]}" -v cw="${wall[curl]}" -v c="${cpu[blobferry]}" \
  -v rc="${cpu[rclone]}" -v n="${cpu[bf-nocheck]}" -v r="${rss[blobferry]}" 'BEGIN {
    printf "goal wall <= curl single PUT (%.2f s): %.2f s  %s\n", cw, w, (w <= cw) ? "met" : "NOT met"
    printf "goal CPU <= 0.5x rclone (%.2f s/GiB): %.2f s/GiB (%.2fx)  %s\n", rc, c, c / rc, (c <= 0.5 * rc) ? "met" : "NOT met"
    printf "goal CPU without checks <= 0.6 s/GiB: %.2f s/GiB  %s\n", n, (n <= 0.6) ? "met" : "NOT met"
    printf "goal peak RSS <= 72 MiB: %.1f MiB  %s\n", r, (r <= 72) ? "met" : "NOT met"
  }'
# The rows of the table of make bench (bench/table.sh).
awk -v m="$size_mib" -v w="${wall[blobferry]}" -v c="${cpu[blobferry]}" -v r="${rss[blobferry]}" \
  -v cw="${wall[curl]}" -v cc="${cpu[curl]}" -v rw="${wall[rclone]}" -v rc="${cpu[rclone]}" \
  -v nw="${wall[bf-nocheck]}" -v nc="${cpu[bf-nocheck]}" 'BEGIN {
    printf "ROW|PUT %d MiB into the S3 store, Content-MD5 and ETags checked|%.2f s, %.2f CPU-s/GiB, %.0f MiB|%.2f s, %.2f CPU-s/GiB (curl, one unverified PUT)|%.2fx wall, %.2fx CPU\n", m, w, c, r, cw, cc, w / cw, c / cc
    printf "ROW|PUT %d MiB, CPU against rclone|%.2f s, %.2f CPU-s/GiB|%.2f s, %.2f CPU-s/GiB (rclone copyto)|%.2fx wall, %.2fx CPU\n", m, w, c, rw, rc, w / rw, c / rc
    printf "ROW|cost of the upload checks (PUT %d MiB)|%.2f s, %.2f CPU-s/GiB (checks on)|%.2f s, %.2f CPU-s/GiB (BLOBFERRY_CONTENT_CHECKS=off)|%.2fx wall, %.2fx CPU\n", m, w, c, nw, nc, w / nw, c / nc
  }'
if ((size_mib != requested)); then
  echo "note: the store could not hold $requested MiB; the file had $size_mib MiB"
fi
bench_note
