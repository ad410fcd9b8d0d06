#!/usr/bin/env bash
# Download benchmark without a store's own limits: one large object served as a static file by a
# private nginx on a free loopback port, fetched without signing (anonymous S3 requests: nginx
# maps /BUCKET/KEY to a file and answers ranged GETs, with If-Match on its ETag), taking turns:
#   blobferry   download into a new file (8 MiB parts, 8 at once: its defaults)
#   curl        one curl, one stream, into a new file
#   curl-8      8 curls at once, each one eighth of the object (a Range) into its own file
# Each tool runs BENCH_RUNS times (default 3); the medians of wall time, GiB/s and client CPU
# seconds (user + system) are printed, then "ROW|work|blobferry|reference|ratio" lines for the
# table of make bench.
#
# usage: bench/nginx_bench.sh BUILD_DIR
# Environment:
#   BENCH_SIZE_MIB   object size (default 1024)
#   BENCH_RUNS       runs per tool (default 3)
#   BENCH_DIR        scratch directory parent (default /tmp)
#   BENCH_BLOBFERRY  the blobferry binary to measure (default BUILD_DIR/blobferry)
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_init "nginx bench" "$@"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
bench_need "$nginx" curl /usr/bin/time python3

size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bf-nginx-bench.XXXXXX")
# nginx's workers run as an unprivileged user when started by root: they need to read the
# object and write their temporary files.
chmod 755 "$work"
pidfile=$work/nginx/nginx.pid

cleanup() {
  set +e
  if [[ -s $pidfile ]]; then
    local pid
    pid=$(cat "$pidfile")
    kill -QUIT "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/www/bench" "$work/out"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/bench/obj"
chmod 644 "$work/www/bench/obj"
source_sum=$(md5sum <"$work/www/bench/obj" | cut -d' ' -f1)

# A free loopback port: asked of the kernel, then given to nginx (a small race, retried).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
started=""
for _ in 1 2 3 4 5; do
  port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $pidfile;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location / { }
  }
}
EOF
  if "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" 2>"$work/nginx.err"; then
    started=1
    break
  fi
done
[[ -n $started ]] || { echo "nginx bench: nginx did not start:" >&2; cat "$work/nginx.err" >&2; exit 1; }
for _ in $(seq 50); do
  curl -fsI "http://127.0.0.1:$port/bench/obj" >/dev/null 2>&1 && break
  sleep 0.1
done
url=http://127.0.0.1:$port/bench/obj
size=$((size_mib * 1024 * 1024))

run_tool() {
  local name=$1 run=$2
  rm -f "$work/out/"*
  sync
  case $name in
    blobferry)
      /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$bf" -a anonymous -s anonymous \
        -e "http://127.0.0.1:$port" -b bench -o obj -p "$work/out/obj" download \
        >"$work/tool.log" 2>&1 || { echo "nginx bench: blobferry failed (status $?)" >&2; cat "$work/tool.log" >&2; exit 1; } ;;
    curl)
      /usr/bin/time -f '%e %U %S %M' -o "$work/time" curl -sf -o "$work/out/obj" "$url" ;;
    curl-8)
      /usr/bin/time -f '%e %U %S %M' -o "$work/time" bash -c '
        url=$1 dir=$2 size=$3 piece=$(( ($3 + 7) / 8 ))
        pids=()
        for i in 0 1 2 3 4 5 6 7; do
          first=$((i * piece)); last=$((first + piece - 1)); ((last < size)) || last=$((size - 1))
          curl -sf -r "$first-$last" -o "$dir/part$i" "$url" &
          pids+=($!)
        done
        fail=0; for p in "${pids[@]}"; do wait "$p" || fail=1; done; exit $fail' _ "$url" "$work/out" "$size" ;;
  esac
  if ((run == 1)); then
    local sum
    if [[ $name == curl-8 ]]; then
      sum=$(cat "$work/out/part"{0..7} | md5sum | cut -d' ' -f1)
    else
      sum=$(md5sum <"$work/out/obj" | cut -d' ' -f1)
    fi
    [[ $sum == "$source_sum" ]] || { echo "nginx bench: $name wrote different bytes" >&2; exit 1; }
  fi
  tail -n 1 "$work/time" >>"$work/$name"
}

tools=(blobferry curl curl-8)
echo "nginx bench: $size_mib MiB static file from nginx on port $port, $runs runs per tool, taking turns"
bench_turns "$runs" run_tool "${tools[@]}"
rm -f "$work/out/"*

declare -A wall cpu
echo
printf '%-10s %9s %9s %9s\n' tool "wall s" "GiB/s" "CPU s"
for t in "${tools[@]}"; do
  wall[$t]=$(awk '{ print $1 }' "$work/$t" | bench_median)
  cpu[$t]=$(awk '{ print $2 + $3 }' "$work/$t" | bench_median)
  awk -v t="$t" -v w="${wall[$t]}" -v c="${cpu[$t]}" -v m="$size_mib" \
    'BEGIN { printf "%-10s %9.2f %9.2f %9.2f\n", t, w, m / 1024 / w, c }'
done
bench_note

awk -v m="$size_mib" -v w="${wall[blobferry]}" -v c="${cpu[blobferry]}" \
  -v w1="${wall[curl]}" -v c1="${cpu[curl]}" -v w8="${wall[curl-8]}" -v c8="${cpu[curl-8]}" 'BEGIN {
    g = m / 1024 / w; g8 = m / 1024 / w8
    printf "ROW|GET %d MiB from nginx into one file (GiB/s, goal >= 1.2)|%.2f GiB/s, %.2f CPU-s|%.2f GiB/s, %.2f CPU-s (8 curls, 8 files)|%.2fx speed, %.2fx CPU\n", m, g, c, g8, c8, g / g8, c / c8
    printf "ROW|GET %d MiB from nginx, one stream reference (wall s)|%.2f s|%.2f s, %.2f CPU-s (curl)|%.2fx wall, %.2fx CPU\n", m, w, w1, c1, w / w1, c / c1
  }'
