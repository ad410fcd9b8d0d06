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

# bench_time_s3_tool NAME CMD: runs the command line CMD (split on blanks) under /usr/bin/time
# with the S3 clients' environment, blobferry's keys on standard input when NAME starts with
# blobferry,
# and appends "wall user sys maxrss_kib" to $work/time. A failing tool ends the benchmark with
# the end of its output.
bench_time_s3_tool() {
  local name=$1 cmd=$2 keys=/dev/null
  if [[ $name == blobferry* ]]; then
    bench_keys "$work/keys"
    keys=$work/keys
  fi
  # shellcheck disable=SC2086
  if ! (
    bench_s3_clients_env
    exec /usr/bin/time -f '%e %U %S %M' -o "$work/time" $cmd <"$keys" >"$work/tool.log" 2>&1
  ); then
    echo "$bench_name: $name failed:" >&2
    tail -n 20 "$work/tool.log" >&2
    exit 1
  fi
}

# bench_small_object: makes $bucket (bucket_made, for bench/stores.sh's clean-up) and puts a
# 4 KiB object "obj" in it, also kept as $work/obj.
bench_small_object() {
  node "$BF_STORE_CLIENT" s3 mb "$bucket" >/dev/null
  bucket_made=1
  # shellcheck disable=SC2317  # called by bench/stores.sh's clean-up
  bench_empty_bucket() { node "$BF_STORE_CLIENT" s3 rm "$bucket" obj >/dev/null 2>&1; }
  head -c 4096 /dev/urandom >"$work/obj"
  node "$BF_STORE_CLIENT" s3 put "$bucket" obj "$work/obj" >/dev/null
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

# bench_transfer_report SIZE_MIB TOOL...: for runs that moved SIZE_MIB MiB, each line of
# $work/TOOL being "wall user sys maxrss_kib", sets the medians wall[TOOL] (s), cpu[TOOL]
# (CPU s per GiB) and rss[TOOL] (MiB), prints them with MiB/s, then the first tool's ratios to
# each of the others.
bench_transfer_report() {
  local m=$1 t
  shift
  declare -gA wall cpu rss
  for t in "$@"; do
    wall[$t]=$(awk '{ print $1 }' "$work/$t" | bench_median)
    cpu[$t]=$(awk -v m="$m" '{ print ($2 + $3) * 1024 / m }' "$work/$t" | bench_median)
    rss[$t]=$(awk '{ print $4 / 1024 }' "$work/$t" | bench_median)
  done
  echo
  printf '%-10s %9s %9s %12s %13s\n' tool "wall s" "MiB/s" "CPU s/GiB" "peak RSS MiB"
  for t in "$@"; do
    awk -v t="$t" -v w="${wall[$t]}" -v c="${cpu[$t]}" -v r="${rss[$t]}" -v m="$m" \
      'BEGIN { printf "%-10s %9.2f %9.1f %12.2f %13.1f\n", t, w, m / w, c, r }'
  done
  echo
  echo "$1 relative to each peer (below 1 is better for $1):"
  for t in "${@:2}"; do
    awk -v t="$t" -v w="${wall[$1]}" -v pw="${wall[$t]}" -v c="${cpu[$1]}" \
      -v pc="${cpu[$t]}" -v r="${rss[$1]}" -v pr="${rss[$t]}" \
      'BEGIN { printf "  vs %-9s wall %.2f  CPU %.2f  RSS %.2f\n", t, w / pw, c / pc, r / pr }'
  done
}

bench_note() {
  echo "note: figures from a shared machine ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
}

# bench_presign_head BUCKET KEY: a presigned HEAD URL of the object (query-string SigV4, only
# Host signed, valid for an hour), which curl sends as it is, signing nothing. The keys come from
# the environment and reach no command line. KEY must need no escaping.
bench_presign_head() {
  BENCH_BUCKET=$1 BENCH_KEY=$2 node - <<'EOF'
const crypto = require('node:crypto');
const env = process.env;
const u = new URL(env.BF_S3_ENDPOINT);
const region = env.BF_S3_REGION || 'us-east-1';
const hmac = (k, d) => crypto.createHmac('sha256', k).update(d).digest();
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const iso = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d+/, '');
const day = iso.slice(0, 8);
const scope = `${day}/${region}/s3/aws4_request`;
const path = `/${env.BENCH_BUCKET}/${env.BENCH_KEY}`;
const q = {
  'X-Amz-Algorithm': 'AWS4-HMAC-SHA256',
  'X-Amz-Credential': `${env.BF_S3_ACCESS_KEY}/${scope}`,
  'X-Amz-Date': iso,
  'X-Amz-Expires': '3600',
  'X-Amz-SignedHeaders': 'host',
};
const query = Object.keys(q).sort().map((k) => `${enc(k)}=${enc(q[k])}`).join('&');
const canonical = ['HEAD', path, query, `host:${u.host}`, '', 'host', 'UNSIGNED-PAYLOAD'].join('\n');
const sts = ['AWS4-HMAC-SHA256', iso, scope,
             crypto.createHash('sha256').update(canonical).digest('hex')].join('\n');
let k = hmac('AWS4' + env.BF_S3_SECRET_KEY, day);
for (const part of [region, 's3', 'aws4_request']) k = hmac(k, part);
process.stdout.write(`${u.protocol}//${u.host}${path}?${query}&X-Amz-Signature=${hmac(k, sts).toString('hex')}\n`);
EOF
}
