#!/usr/bin/env bash
# Single-shot start-up benchmark: one `blobferry ... head` process per request against the local
# S3 store, beside `curl -I` of a presigned URL (curl signs nothing), one process of each per
# round, the order swapped every round so that a change in the machine's load reaches both.
# Each process is timed on its own (wall time from fork to exit, taken by the shell); the
# medians and the ratio are printed, then `perf stat` figures (task-clock, page faults, user and
# system time) of each when perf is installed.
#
# usage: bench/startup_bench.sh BUILD_DIR [OTHER_BLOBFERRY]
#   OTHER_BLOBFERRY  a second blobferry binary (another build or revision) measured in the same
#                    rounds, to compare a change with what it replaces
# Environment:
#   BENCH_SINGLE      rounds (default 200)
#   BENCH_PERF_RUNS   runs per tool under perf stat (default 50; 0 skips perf)
#   BENCH_DIR         scratch directory parent (default /tmp)
#   BF_S3_*           an already running store; without them the script starts its own
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [OTHER_BLOBFERRY]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bf=$build/blobferry
other=${2:-}
[[ -x $bf ]] || { echo "bench: $bf not built" >&2; exit 1; }
[[ -z $other || -x $other ]] || { echo "bench: $other is not executable" >&2; exit 1; }
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
bench_name="startup bench"
bench_need curl node

rounds=${BENCH_SINGLE:-200}
perf_runs=${BENCH_PERF_RUNS:-50}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-startbench.XXXXXX")
stores=""
bucket=bf-startbench-$$

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

bench_small_object

# The keys reach blobferry on standard input (-interactive) and curl inside a presigned URL
# (query-string SigV4, only Host signed); none stands on a command line.
umask 077
printf '%s\n%s\n' "$BF_S3_ACCESS_KEY" "$BF_S3_SECRET_KEY" >"$work/keys"
bench_presign_head "$bucket" obj >"$work/url"
url=$(<"$work/url")

run_bf() {
  "$1" -interactive -e "$BF_S3_ENDPOINT" -b "$bucket" -o obj -p "$work/props" head <"$work/keys"
}
run_curl() { curl -s -f -I -o /dev/null "$url"; }

# once NAME CMD...: runs CMD once and appends its wall time in milliseconds to $work/NAME.ms.
once() {
  local name=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" || { echo "bench: $name failed" >&2; exit 1; }
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$work/$name.ms"
}

tools=(blobferry curl)
[[ -n $other ]] && tools+=(other)
measure() {
  case $1 in
    blobferry) once blobferry run_bf "$bf" ;;
    other) once other run_bf "$other" ;;
    curl) once curl run_curl ;;
  esac
}

echo "bench: $rounds rounds of one process per tool (${tools[*]}), order swapped every round"
echo "bench: load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    for t in "${tools[@]}"; do measure "$t"; done
  else
    for ((i = ${#tools[@]} - 1; i >= 0; i--)); do measure "${tools[i]}"; done
  fi
done
echo "bench: load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ref=$(median "$work/curl.ms")
echo
printf '%-10s %14s %8s\n' "tool" "median ms" "vs curl"
for t in "${tools[@]}"; do
  m=$(median "$work/$t.ms")
  printf '%-10s %14.2f %7.2fx\n' "$t" "$m" "$(awk -v a="$m" -v b="$ref" 'BEGIN { print a / b }')"
done

if ((perf_runs > 0)) && command -v perf >/dev/null; then
  echo
  echo "perf stat, $perf_runs runs each (task-clock ms, page faults, user ms, system ms):"
  export -f run_bf run_curl
  export work bucket url
  for t in "${tools[@]}"; do
    case $t in
      blobferry) cmd=(bash -c 'run_bf "$0"' "$bf") ;;
      other) cmd=(bash -c 'run_bf "$0"' "$other") ;;
      curl) cmd=(bash -c 'run_curl') ;;
    esac
    perf stat -x, -r "$perf_runs" -e task-clock,page-faults,user_time,system_time "${cmd[@]}" \
      2>"$work/perf" >/dev/null || { echo "bench: perf stat failed" >&2; cat "$work/perf" >&2; exit 1; }
    awk -F, -v t="$t" '
      $3 == "task-clock" { tc = $1 } $3 == "page-faults" { pf = $1 }
      $3 ~ /user_time/ { u = $1 / 1e6 } $3 ~ /system_time/ { s = $1 / 1e6 }
      END { printf "  %-10s %8.2f %8.0f %8.2f %8.2f\n", t, tc, pf, u, s }' "$work/perf"
  done
  echo "  (each includes the bash that starts it)"
fi
