# shellcheck shell=bash disable=SC2034,SC2154
# Sourced by the benchmark scripts: the build argument, the tools a script needs, the keys and
# environment the store clients read, the taking of turns, medians and the closing note.
# Nothing here starts or stops anything (bench/stores.sh does that).

# bench_init NAME "$@": checks the one argument (the build directory) and sets root, build and
# bf (BENCH_BLOBFERRY, or the build's blobferry), which must be executable. NAME starts every
# message of the script.
bench_init() {
  bench_name=$1
  shift
  if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
  fi
  root=$(cd "$(dirname "$0")/.." && pwd)
  build=$(cd "$1" && pwd)
  bf=${BENCH_BLOBFERRY:-$build/blobferry}
  [[ -x $bf ]] || bench_fail "$bf not built"
}

bench_fail() {
  echo "$bench_name: $*" >&2
  exit 1
}

# bench_need TOOL...: every tool must be on PATH (or an executable path).
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || bench_fail "$tool not found (run scripts/install-deps.sh)"
  done
}

# bench_keys FILE: the S3 access and secret key, one a line, for blobferry -interactive to read
# on standard input, so that no key appears on a command line. The caller removes FILE.
bench_keys() {
  (umask 077 && printf '%s\n%s\n' "$BF_S3_ACCESS_KEY" "$BF_S3_SECRET_KEY" >"$1")
}

# bench_s3_clients_env: the environment the AWS CLI and rclone (remote "bench:") read to reach
# the local store; for a subshell that runs one of them.
bench_s3_clients_env() {
  # The environment may name a CA bundle for real endpoints; the local store is plain HTTP.
  unset AWS_CA_BUNDLE AWS_PROFILE
  export AWS_ACCESS_KEY_ID=$BF_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$BF_S3_SECRET_KEY
  export AWS_DEFAULT_REGION=${BF_S3_REGION:-us-east-1}
  export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Ceph
  export RCLONE_CONFIG_BENCH_ENV_AUTH=true RCLONE_CONFIG_BENCH_ENDPOINT=$BF_S3_ENDPOINT
  export RCLONE_CONFIG_BENCH_REGION=${BF_S3_REGION:-us-east-1}
}

# bench_turns RUNS FUNC TOOL...: runs FUNC TOOL RUN for every tool in turn, RUNS rounds, and
# shows the last line FUNC appended to $work/TOOL after each run.
bench_turns() {
  local runs=$1 func=$2 run t
  shift 2
  for ((run = 1; run <= runs; run++)); do
    for t in "$@"; do
      "$func" "$t" "$run"
      printf '  run %d %-12s %s\n' "$run" "$t" "$(tail -n 1 "$work/$t")"
    done
  done
}

# bench_median: the median of the numbers on standard input, one a line.
bench_median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_note() {
  echo "note: figures from a shared machine ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
}
