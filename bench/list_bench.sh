#!/usr/bin/env bash
# Listing benchmark: blobferry "listv2" of a bucket of many small objects into a list file, to
# show that a listing holds one page in memory whatever the size of the bucket. The bucket gets
# BENCH_LIST_OBJECTS empty objects in ten top-level directories (d0/ to d9/); blobferry lists
# one directory (a tenth of the bucket) and then the whole bucket, and the peak resident memory
# of both runs is printed side by side with rclone lsf over the whole bucket for scale.
#
# usage: bench/list_bench.sh BUILD_DIR
# Environment:
#   BENCH_LIST_OBJECTS  number of objects (default 100000)
#   BENCH_LIST_PUTS     objects put at once while filling the bucket (default 64)
#   BENCH_DIR           where the list files go (default: a new directory under /tmp)
#   BF_S3_*             an already running store (from tests/stores/up.sh's env file); without
#                       them the script starts its own store and stops it at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "list bench" "$@"
bench_need node rclone /usr/bin/time

# The pinned SDK supports this Node; its notice about future releases is noise here.
export AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED=true
objects=${BENCH_LIST_OBJECTS:-100000}
puts=${BENCH_LIST_PUTS:-64}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-list-bench.XXXXXX")
stores=""
bucket=bf-list-bench-$$

# Fills the bucket with many requests in flight, or empties it, through the AWS SDK installed
# for the test stores.
cat >"$work/objects.cjs" <<'EOF'
const path = require('node:path');
const sdk = require(path.join(process.argv[2], 'node_modules/@aws-sdk/client-s3'));
const [, , , action, bucket, countText, inFlightText] = process.argv;
const client = new sdk.S3Client({
  endpoint: process.env.BF_S3_ENDPOINT,
  region: process.env.BF_S3_REGION || 'us-east-1',
  credentials: {accessKeyId: process.env.BF_S3_ACCESS_KEY,
                secretAccessKey: process.env.BF_S3_SECRET_KEY},
  forcePathStyle: true,
  requestChecksumCalculation: 'WHEN_REQUIRED',
  responseChecksumValidation: 'WHEN_REQUIRED',
});
const count = Number(countText);
const keyOf = (i) => `d${i % 10}/obj${String(i).padStart(7, '0')}`;
async function fill() {
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < count; i = next++) {
      await client.send(
          new sdk.PutObjectCommand({Bucket: bucket, Key: keyOf(i), Body: '', ContentLength: 0}));
    }
  };
  await Promise.all(Array.from({length: Number(inFlightText)}, worker));
}
// Removes whatever the bucket holds, a listed page (up to 1000 names) per request.
async function empty() {
  for (;;) {
    const page = await client.send(new sdk.ListObjectsV2Command({Bucket: bucket}));
    const keys = (page.Contents ?? []).map((o) => ({Key: o.Key}));
    if (keys.length === 0) return;
    await client.send(new sdk.DeleteObjectsCommand({Bucket: bucket, Delete: {Objects: keys, Quiet: true}}));
  }
}
const run = action === 'fill' ? fill : empty;
run().catch((e) => { console.error(`objects ${action}: ${e.name}: ${e.message}`); process.exit(1); });
EOF

bench_empty_bucket() {
  (unset AWS_CA_BUNDLE; node "$work/objects.cjs" "$root/tests/stores" empty "$bucket" "$objects" "$puts")
}
# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

node "$BF_STORE_CLIENT" s3 mb "$bucket" >/dev/null
bucket_made=1
start=$SECONDS
(unset AWS_CA_BUNDLE; node "$work/objects.cjs" "$root/tests/stores" fill "$bucket" "$objects" "$puts")
echo "list bench: $objects objects put in $((SECONDS - start)) s ($puts at once)"

# run_list NAME LINES CMD...: one timed run; prints "NAME lines wall_s lines_per_s peak_rss_mib".
run_list() {
  local name=$1 want=$2
  shift 2
  if ! /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/tool.out" 2>"$work/tool.err"; then
    echo "list bench: $name failed:" >&2
    tail -n 20 "$work/tool.err" >&2
    exit 1
  fi
  local lines
  lines=$(if [[ $name == rclone* ]]; then cat "$work/tool.out"; else cat "$work/list.txt"; fi | wc -l)
  if ((lines != want)); then
    echo "list bench: $name wrote $lines lines, expected $want" >&2
    exit 1
  fi
  read -r wall rss <"$work/time"
  awk -v n="$name" -v l="$lines" -v w="$wall" -v r="$rss" \
    'BEGIN { printf "%-22s %9d %8.2f %12.0f %14.1f\n", n, l, w, (w > 0 ? l / w : 0), r / 1024 }'
}

keys=$work/keys
bench_keys "$keys"
# blobferry reads its keys from standard input (-interactive), so none is on a command line.
cat >"$work/bf-list" <<EOF
#!/bin/sh
exec "$bf" -interactive -e "$BF_S3_ENDPOINT" -b "$bucket" -p "$work/list.txt" "\$@" listv2 <"$keys"
EOF
chmod +x "$work/bf-list"
tenth=$(((objects + 9) / 10))

echo
printf '%-22s %9s %8s %12s %14s\n' run lines "wall s" "lines/s" "peak RSS MiB"
run_list "blobferry d0/ only" $((tenth + 1)) "$work/bf-list" -prefix d0/
small_rss=$(awk '{ print $2 }' "$work/time")
run_list "blobferry whole" $((objects + 1)) "$work/bf-list"
read -r large_wall large_rss <"$work/time"
# shellcheck disable=SC2016  # the inner shell expands its own arguments
run_list "rclone lsf --recursive" "$objects" \
  bash -c 'source "$1" && bench_s3_clients_env && exec rclone lsf --recursive --files-only "bench:$2"' \
  bench "$root/bench/common.sh" "$bucket"
read -r ref_wall ref_rss <"$work/time"
rm -f "$keys"

echo
awk -v s="$small_rss" -v l="$large_rss" -v n="$objects" 'BEGIN {
  printf "blobferry peak RSS: %.1f MiB for %d objects, %.1f MiB for a tenth of them (ratio %.2f)\n",
    l / 1024, n, s / 1024, l / s
  printf "goal constant memory (ratio <= 1.2): %s\n", (l / s <= 1.2) ? "met" : "NOT met"
}'
# The row of the table of make bench (bench/table.sh): the whole bucket, against rclone lsf.
awk -v n="$objects" -v w="$large_wall" -v r="$large_rss" -v rw="$ref_wall" -v rr="$ref_rss" 'BEGIN {
    printf "ROW|listv2 of %d objects into a list file|%.2f s, %.0f MiB|%.2f s, %.0f MiB (rclone lsf)|%.2fx wall, %.2fx RSS\n", n, w, r / 1024, rw, rr / 1024, (rw > 0 ? w / rw : 0), r / rr
  }'
bench_note
