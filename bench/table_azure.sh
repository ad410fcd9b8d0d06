#!/usr/bin/env bash
# Azure figures for the table of make bench: one blob downloaded from and uploaded to the local
# Azure store (Azurite) by blobferry (-az) and by the independent client (the Azure SDK for
# JavaScript, tests/stores/client.mjs), taking turns. Azurite is a single Node process that keeps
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

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bf=${BENCH_BLOBFERRY:-$build/blobferry}
[[ -x $bf ]] || { echo "azure bench: $bf not built" >&2; exit 1; }

size_mib=${BENCH_AZ_SIZE_MIB:-256}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-az-bench.XXXXXX")
stores=""
container=bf-az-bench-$$

cleanup() {
  set +e
  if [[ -n ${made:-} ]]; then node "$BF_STORE_CLIENT" az rb "$container" >/dev/null 2>&1; fi
  [[ -n $stores ]] && bash "$root/tests/stores/down.sh" "$stores" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

if [[ -z ${BF_AZ_ENDPOINT:-} ]]; then
  stores=$work/stores
  echo "azure bench: starting the local stores"
  bash "$root/tests/stores/up.sh" "$stores" >/dev/null
  set -a
  # shellcheck disable=SC1091
  source "$stores/env"
  set +a
fi
export BF_STORE_CLIENT=${BF_STORE_CLIENT:-$root/tests/stores/client.mjs}

node "$BF_STORE_CLIENT" az mb "$container" >/dev/null
made=1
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

tools=(bf-get sdk-get bf-put sdk-put)
echo "azure bench: $size_mib MiB blob on Azurite, $runs runs per tool, taking turns"
for ((run = 1; run <= runs; run++)); do
  for t in "${tools[@]}"; do
    run_one "$t" "$run"
    printf '  run %d %-8s %s\n' "$run" "$t" "$(tail -n 1 "$work/$t")"
  done
done
if [[ $(node "$BF_STORE_CLIENT" az props "$container" up-bf | python3 -c 'import json,sys; print(json.load(sys.stdin)["contentLength"])') != $((size_mib * 1024 * 1024)) ]]; then
  echo "azure bench: the uploaded blob has the wrong size" >&2
  exit 1
fi
rm -f "$work/out"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A wall cpu
for t in "${tools[@]}"; do
  wall[$t]=$(awk '{ print $1 }' "$work/$t" | median)
  cpu[$t]=$(awk '{ print $2 + $3 }' "$work/$t" | median)
done
echo "note: figures from a shared machine ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
for op in get put; do
  awk -v op="$op" -v m="$size_mib" -v w="${wall[bf-$op]}" -v c="${cpu[bf-$op]}" \
    -v rw="${wall[sdk-$op]}" -v rc="${cpu[sdk-$op]}" 'BEGIN {
      printf "ROW|Azure %s %d MiB on Azurite (figures only)|%.2f s, %.2f CPU-s|%.2f s, %.2f CPU-s (JavaScript SDK)|%.2fx wall, %.2fx CPU\n", (op == "get") ? "download" : "upload", m, w, c, rw, rc, w / rw, c / rc
    }'
done
