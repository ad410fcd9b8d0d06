#!/usr/bin/env bash
# Azure figures for the table of make bench: one blob downloaded from and uploaded to the local
# Azure store (Azurite) by blobferry (-az) and by the independent client (the Azure SDK for
# JavaScript, tests/stores/client.mjs), taking turns. Uploads are compared like with like: blobferry
# with its content checks (each block's Content-MD5 and the blob's MD5) against the SDK sending the
# same digests (client.mjs --md5), and both without digests (BLOBFERRY_CONTENT_CHECKS=off, and the
# SDK's default, which sends none). Azurite is a single Node process that keeps
# the data in memory, so these are figures of the whole round, not goals.
# Each runs BENCH_RUNS times (default 3); the medians are printed as
# "ROW|work|blobferry|reference|ratio" lines.
#
# usage: bench/table_azure.sh BUILD_DIR
# Environment:
#   BENCH_AZ_SIZE_MIB  blob size (default 256)
#   BENCH_RUNS         runs per tool (default 3)
#   BENCH_DIR          scratch directory parent (default /tmp)
#   BENCH_BLOBFERRY    the blobferry binary to measure (default BUILD_DIR/blobferry)
#   BF_AZ_*            an already running Azurite (tests/stores/up.sh's env file); without
#                      them the script starts the local stores and stops them at the end
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "azure bench" "$@"
bench_need node python3 /usr/bin/time

size_mib=${BENCH_AZ_SIZE_MIB:-256}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-az-bench.XXXXXX")
stores=""
container=bf-az-bench-$$
bench_store=azure

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

node "$BF_STORE_CLIENT" az mb "$container" >/dev/null
container_made=1
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/source"
source_sum=$(md5sum <"$work/source" | cut -d' ' -f1)
node "$BF_STORE_CLIENT" az put "$container" obj "$work/source" --block-size $((8 * 1024 * 1024)) >/dev/null

# The account key reaches blobferry on standard input (-interactive), never on a command line;
# the key file lives only for the run.
run_one() {
  local name=$1 run=$2 keys=/dev/null
  local bfaz=("$bf" -interactive -az -e "$BF_AZ_ENDPOINT" -b "$container")
  rm -f "$work/out"
  sync
  if [[ $name == bf-* ]]; then
    printf '%s\n%s\n' "$BF_AZ_ACCOUNT" "$BF_AZ_KEY" >"$work/keys"
    keys=$work/keys
  fi
  local rc=0
  case $name in
    bf-get) /usr/bin/time -f '%e %U %S' -o "$work/time" "${bfaz[@]}" -o obj -p "$work/out" download ;;
    sdk-get) /usr/bin/time -f '%e %U %S' -o "$work/time" node "$BF_STORE_CLIENT" az get "$container" obj "$work/out" ;;
    bf-put) /usr/bin/time -f '%e %U %S' -o "$work/time" "${bfaz[@]}" -o up-bf -p "$work/source" upload ;;
    sdk-put) /usr/bin/time -f '%e %U %S' -o "$work/time" node "$BF_STORE_CLIENT" az put "$container" up-sdk "$work/source" --block-size $((8 * 1024 * 1024)) ;;
    bf-put-nomd5) /usr/bin/time -f '%e %U %S' -o "$work/time" env BLOBFERRY_CONTENT_CHECKS=off "${bfaz[@]}" -o up-bf -p "$work/source" upload ;;
    sdk-put-md5) /usr/bin/time -f '%e %U %S' -o "$work/time" node "$BF_STORE_CLIENT" az put "$container" up-sdk "$work/source" --block-size $((8 * 1024 * 1024)) --md5 ;;
  esac <"$keys" >"$work/tool.log" 2>&1 || rc=$?
  rm -f "$work/keys"
  if ((rc != 0)); then
    echo "azure bench: $name failed (status $rc):" >&2
    tail -n 20 "$work/tool.log" >&2
    exit 1
  fi
  if [[ $name == *-get && $run == 1 ]]; then
    [[ $(md5sum <"$work/out" | cut -d' ' -f1) == "$source_sum" ]] || { echo "azure bench: $name wrote different bytes" >&2; exit 1; }
  fi
  tail -n 1 "$work/time" >>"$work/$name"
}

tools=(bf-get sdk-get bf-put sdk-put-md5 bf-put-nomd5 sdk-put)
echo "azure bench: $size_mib MiB blob on Azurite, $runs runs per tool, taking turns"
bench_turns "$runs" run_one "${tools[@]}"
if [[ $(node "$BF_STORE_CLIENT" az props "$container" up-bf | python3 -c 'import json,sys; print(json.load(sys.stdin)["contentLength"])') != $((size_mib * 1024 * 1024)) ]]; then
  echo "azure bench: the uploaded blob has the wrong size" >&2
  exit 1
fi
rm -f "$work/out"

declare -A wall cpu
for t in "${tools[@]}"; do
  wall[$t]=$(awk '{ print $1 }' "$work/$t" | bench_median)
  cpu[$t]=$(awk '{ print $2 + $3 }' "$work/$t" | bench_median)
done
bench_note
for op in get put; do
  sdk=sdk-$op
  [[ $op == put ]] && sdk=sdk-put-md5
  awk -v op="$op" -v m="$size_mib" -v w="${wall[bf-$op]}" -v c="${cpu[bf-$op]}" \
    -v rw="${wall[$sdk]}" -v rc="${cpu[$sdk]}" 'BEGIN {
      printf "ROW|Azure %s %d MiB on Azurite (figures only)|%.2f s, %.2f CPU-s|%.2f s, %.2f CPU-s (JavaScript SDK%s)|%.2fx wall, %.2fx CPU\n", (op == "get") ? "download" : "upload with block and blob MD5", m, w, c, rw, rc, (op == "get") ? "" : ", the same digests", w / rw, c / rc
    }'
done
awk -v m="$size_mib" -v w="${wall[bf-put-nomd5]}" -v c="${cpu[bf-put-nomd5]}" \
  -v rw="${wall[sdk-put]}" -v rc="${cpu[sdk-put]}" 'BEGIN {
    printf "ROW|Azure upload %d MiB on Azurite, no digests (figures only)|%.2f s, %.2f CPU-s|%.2f s, %.2f CPU-s (JavaScript SDK, its default)|%.2fx wall, %.2fx CPU\n", m, w, c, rw, rc, w / rw, c / rc
  }'
