#!/usr/bin/env bash
# make bench: runs every benchmark against one build, shows each one's own report as it goes,
# and ends with one table gathered from the "ROW|work|blobferry|reference|ratio" lines they
# print. A benchmark that is missing or fails leaves a row saying so; the others still run.
# The local stores are started once for all of them unless BF_S3_* / BF_AZ_* name running ones.
#
# usage: bench/table.sh BUILD_DIR
# Environment: BENCH_RUNS, BENCH_SIZE_MIB, BENCH_DIR and BENCH_BLOBFERRY reach every benchmark.
set -uo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-bench-table.XXXXXX")
stores=""

cleanup() {
  [[ -n $stores ]] && bash "$root/tests/stores/down.sh" "$stores" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

if [[ -z ${BF_S3_ENDPOINT:-} || -z ${BF_AZ_ENDPOINT:-} ]]; then
  stores=$work/stores
  echo "bench: starting the local stores"
  bash "$root/tests/stores/up.sh" "$stores" >/dev/null || { echo "bench: the stores did not start" >&2; exit 1; }
  set -a
  # shellcheck disable=SC1091
  source "$stores/env"
  set +a
fi

rows=$work/rows
: >"$rows"
failed=0
# bench NAME SCRIPT: runs one benchmark script, its output shown and its ROW lines kept.
bench() {
  local name=$1 script=$root/bench/$2
  echo
  echo "=== $name ($2)"
  if [[ ! -f $script ]]; then
    echo "ROW|$name|skipped: bench/$2 not present|-|-" >>"$rows"
    return
  fi
  bash "$script" "$build" 2>&1 | tee "$work/out"
  local rc=${PIPESTATUS[0]}
  grep '^ROW|' "$work/out" >>"$rows"
  if ((rc != 0)); then
    echo "ROW|$name|FAILED (status $rc)|-|-" >>"$rows"
    failed=1
  fi
}

bench "S3 download" run.sh
# The same download of an object stored by one PUT: its checks are one MD5 stream in offset order.
BENCH_OBJECT=single BENCH_TOOLS="blobferry blobferry-nocheck rclone-8-check" \
  bench "S3 download, single-PUT object" run.sh
bench "nginx download" nginx_bench.sh
bench "request server and single-shot" server_bench.sh
bench "TLS: GET, request server and single-shot over HTTPS" tls_bench.sh
bench "Azure download and upload" table_azure.sh
bench "S3 upload" upload.sh
bench "listing" list_bench.sh
bench "bulk download" bulk_bench.sh
bench "Azure bulk download" bulk_azure_bench.sh

echo
echo "| work | blobferry | reference | ratio |"
echo "|---|---|---|---|"
awk -F'|' '{ printf "| %s | %s | %s | %s |\n", $2, $3, $4, $5 }' "$rows"
echo
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end; ratios below 1 favour blobferry"
exit $failed
