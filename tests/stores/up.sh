#!/usr/bin/env bash
# Starts the local test stores in RUNDIR and writes their addresses and keys to RUNDIR/env:
#   - a one-node Ceph cluster (monitor, one OSD on the in-memory object store, RADOS Gateway)
#     with an S3 user holding the fixed keys of test-keys.env;
#   - Azurite's blob service, in memory;
#   - a TLS front (nginx) for each of them, with a throw-away CA made for this run (its key stays
#     in RUNDIR/tls), and one more front for the S3 store whose certificate names another host;
#     the fronts log each request's connection and handshake kind to RUNDIR/log/nginx-tls.log.
# Everything listens on 127.0.0.1 on ports chosen at run time, so several runs can coexist.
# PIDs are kept in RUNDIR/pids; down.sh RUNDIR stops everything. On failure this script stops
# what it started itself, prints why with the tail of the logs, and exits non-zero.
#
# usage: up.sh RUNDIR
set -euo pipefail

if [[ $# -ne 1 || -z $1 ]]; then
  echo "usage: $0 RUNDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
run=$(cd "$1" && pwd)
if [[ -e $run/pids ]]; then
  echo "up.sh: $run already holds stores (run down.sh $run first)" >&2
  exit 1
fi
mkdir -p "$run"/{pids,log,ceph/mon/a,ceph/osd0,ceph/run,azurite,tls,nginx}
started=$(date +%s.%N)
# Seconds since the start, for the phase marks in log/up-timing.log and the final line.
elapsed() { awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }
mark() { echo "$(elapsed)s $*" >>"$run/log/up-timing.log"; }

# Stop what was started when anything below fails.
ok=0
cleanup() {
  if [[ $ok -ne 1 ]]; then
    bash "$here/down.sh" "$run" >&2 || true
  fi
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

# fail MESSAGE [LOG...]: prints the message and the last lines of the named logs (default: all
# of them), then exits; the EXIT trap stops what was started.
fail() {
  echo "up.sh: $1" >&2
  shift
  local logs=("$@") f
  ((${#logs[@]})) || logs=("$run"/log/*)
  for f in "${logs[@]}"; do
    [[ $f == /* ]] || f=$run/log/$f
    [[ -s $f ]] || continue
    echo "---- last lines of $f" >&2
    tail -n 12 "$f" >&2
  done
  exit 1
}

nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || fail "nginx not found (run scripts/install-deps.sh)"
for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool uuidgen curl node openssl; do
  command -v "$tool" >/dev/null || fail "$tool not found (run scripts/install-deps.sh)"
done
[[ -x $here/node_modules/.bin/azurite-blob ]] ||
  fail "Azurite is not installed (run: cd $here && npm ci)"

# shellcheck source=tests/stores/test-keys.env
source "$here/test-keys.env"

# A loopback port that is free now (the kernel picks it).
free_port() {
  node -e 'const s = require("net").createServer();
    s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}
port_free() {
  node -e 'const s = require("net").createServer();
    s.on("error", () => process.exit(1));
    s.listen(Number(process.argv[1]), "127.0.0.1", () => s.close());' "$1"
}

# Starts a program in the background with its output in log/NAME.log and records its PID.
spawn() {
  local name=$1
  shift
  "$@" </dev/null >"$run/log/$name.log" 2>&1 &
  echo $! >"$run/pids/$name.pid"
}
alive() { kill -0 "$(cat "$run/pids/$1.pid")" 2>/dev/null; }

# ---- Azurite (started first: it comes up while Ceph is being set up)
# It keeps nothing on disk; its working directory is RUNDIR/azurite all the same.
(
  cd "$run/azurite"
  spawn azurite "$here/node_modules/.bin/azurite-blob" --blobHost 127.0.0.1 --blobPort 0 \
    --inMemoryPersistence --silent --disableTelemetry --skipApiVersionCheck
)

# ---- Ceph
mon_port=${BF_CEPH_MON_PORT:-$(free_port)}
port_free "$mon_port" || fail "monitor port 127.0.0.1:$mon_port is in use"
rgw_port=$(free_port)
c=$run/ceph
fsid=$(uuidgen)
cat >"$c/ceph.conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
keyring = $c/\$cluster.\$name.keyring
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
# Commit monitor map changes at once instead of batching them per second: every pool the
# gateway creates at its first start waits for one such commit.
paxos propose interval = 0.01
osd crush chooseleaf type = 0
run dir = $c/run
log file = $run/log/ceph-\$name.log
admin socket = $c/run/\$name.asok
mon data = $c/mon/\$id
mon cluster log file = $run/log/ceph-cluster.log
osd data = $c/osd\$id
osd objectstore = memstore
memstore device bytes = 4294967296
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw dns name = localhost
rgw exit timeout secs = 5
# The gateway keeps the data of deleted and overwritten objects until its garbage collector
# runs, by default hours later; a whole test run would fill the in-memory store. Collect it
# seconds after the deletion (the short wait still covers a download under way).
rgw gc obj min wait = 10
rgw gc processor period = 10
CONF
conf=(-c "$c/ceph.conf")
(
  cd "$c"
  A=ceph-authtool
  $A --create-keyring ceph.mon.keyring --gen-key -n mon. --cap mon 'allow *'
  $A --create-keyring ceph.client.admin.keyring --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *'
  $A --create-keyring ceph.osd.0.keyring --gen-key -n osd.0 \
    --cap mon 'allow profile osd' --cap osd 'allow *' --cap mgr 'allow profile osd'
  $A --create-keyring ceph.client.rgw.a.keyring --gen-key -n client.rgw.a \
    --cap mon 'allow rw' --cap osd 'allow rwx' --cap mgr 'allow rw'
  for k in client.admin osd.0 client.rgw.a; do
    $A ceph.mon.keyring --import-keyring "ceph.$k.keyring"
  done
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" monmap
  ceph-mon "${conf[@]}" --mkfs -i a --monmap monmap --keyring ceph.mon.keyring
) >"$run/log/ceph-setup.log" 2>&1 || fail "creating the Ceph monitor failed" ceph-setup.log
mark "monitor created"
spawn ceph-mon ceph-mon "${conf[@]}" -f -i a
ceph-osd "${conf[@]}" -i 0 --mkfs --osd-uuid "$(uuidgen)" >>"$run/log/ceph-setup.log" 2>&1 ||
  fail "creating the Ceph OSD failed" ceph-setup.log ceph-osd.0.log
# The first command also waits for the monitor to form its quorum.
timeout 60 ceph "${conf[@]}" --connect-timeout 55 osd create >>"$run/log/ceph-setup.log" 2>&1 ||
  fail "the Ceph monitor on 127.0.0.1:$mon_port did not answer" ceph-setup.log ceph-mon.log ceph-mon.a.log
mark "monitor answers"
spawn ceph-osd ceph-osd "${conf[@]}" -f -i 0
up=0
for _ in $(seq 120); do
  alive ceph-osd || fail "the Ceph OSD exited" ceph-osd.log ceph-osd.0.log
  if timeout 10 ceph "${conf[@]}" osd stat 2>/dev/null | grep -q '1 up'; then
    up=1
    break
  fi
  sleep 0.25
done
[[ $up -eq 1 ]] || fail "the Ceph OSD did not come up" ceph-osd.log ceph-osd.0.log ceph-mon.a.log
mark "OSD up"
spawn radosgw radosgw "${conf[@]}" -n client.rgw.a -f

# ---- wait for both to answer
az_port=""
deadline=$((SECONDS + 90))
s3_up=0
while ((SECONDS < deadline)); do
  alive radosgw || fail "the RADOS Gateway exited" radosgw.log ceph-client.rgw.a.log
  alive azurite || fail "Azurite exited" azurite.log
  if [[ -z $az_port ]]; then
    # "Azurite Blob service successfully listens on http://127.0.0.1:PORT"
    az_port=$(sed -n 's|.*listen.* http://127\.0\.0\.1:\([1-9][0-9]*\).*|\1|p' \
      "$run/log/azurite.log" | head -n 1)
  fi
  if [[ $s3_up -eq 0 ]] && curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$rgw_port/"; then
    s3_up=1
  fi
  if [[ $s3_up -eq 1 && -n $az_port ]] &&
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$az_port/$BF_AZ_ACCOUNT?comp=list"; then
    break
  fi
  sleep 0.2
done
[[ $s3_up -eq 1 ]] || fail "the RADOS Gateway did not answer on 127.0.0.1:$rgw_port" radosgw.log ceph-client.rgw.a.log
[[ -n $az_port ]] || fail "Azurite did not report its port" azurite.log
curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$az_port/$BF_AZ_ACCOUNT?comp=list" ||
  fail "Azurite did not answer on 127.0.0.1:$az_port" azurite.log

mark "both answer"
timeout 60 radosgw-admin "${conf[@]}" user create --uid=tester --display-name=Tester \
  --access-key="$BF_S3_ACCESS_KEY" --secret-key="$BF_S3_SECRET_KEY" \
  >"$run/log/rgw-user.log" 2>&1 || fail "creating the S3 test user failed" rgw-user.log ceph-client.rgw.a.log

# ---- TLS fronts
# A CA for this run only, a certificate for the loopback names (localhost, any name under
# .localhost for buckets in the host name, 127.0.0.1), and one for a name no test connects to.
t=$run/tls
vhb_bucket=bf-tls-vhb
(
  cd "$t"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=blobferry test CA $(basename "$run")" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  server_cert() { # NAME SUBJECT-ALT-NAMES
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile "$1.ext" -out "$1.pem"
  }
  # TLS libraries refuse a wildcard right above a top-level name ("*.localhost"), so the bucket
  # that the tests reach in the host name is named in the certificate as well.
  server_cert localhost "DNS:localhost,DNS:*.localhost,DNS:$vhb_bucket.localhost,IP:127.0.0.1"
  server_cert elsewhere.invalid "DNS:elsewhere.invalid"
  # A directory of hashed certificates, the form SSL_CERT_DIR names.
  mkdir -p cadir
  cp ca.pem "cadir/$(openssl x509 -in ca.pem -noout -hash).0"
) >"$run/log/tls-setup.log" 2>&1 || fail "making the test certificates failed" tls-setup.log
s3_tls_port=$(free_port)
az_tls_port=$(free_port)
other_tls_port=$(free_port)
# tls_server PORT CERT UPSTREAM: one TLS server block relaying everything to the store as it
# came (path, Host, metadata headers with underscores, request bodies streamed).
tls_server() {
  cat <<SERVER
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $t/$2.pem;
    ssl_certificate_key $t/$2.key;
    location / {
      proxy_pass http://$3;
      proxy_set_header Host \$http_host;
      proxy_set_header Connection "";
    }
  }
SERVER
}
cat >"$run/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $run/nginx/nginx.pid;
error_log $run/log/nginx-error.log warn;
events { worker_connections 4096; }
http {
  # One line per request on the TLS fronts: nginx's connection number and whether its handshake
  # resumed a session ("r") or was a full one ("."), so benchmarks can count connections and
  # handshakes.
  log_format tls '\$connection \$connection_requests \$ssl_session_reused \$ssl_protocol \$ssl_cipher \$server_port';
  access_log $run/log/nginx-tls.log tls;
  client_body_temp_path $run/nginx/body;
  proxy_temp_path $run/nginx/proxy;
  fastcgi_temp_path $run/nginx/fastcgi;
  uwsgi_temp_path $run/nginx/uwsgi;
  scgi_temp_path $run/nginx/scgi;
  ssl_protocols TLSv1.2 TLSv1.3;
  client_max_body_size 0;
  large_client_header_buffers 8 64k;
  underscores_in_headers on;
  ignore_invalid_headers off;
  merge_slashes off;
  proxy_http_version 1.1;
  proxy_request_buffering off;
  # Answers pass through memory buffers (never a temporary file), so that nginx sends full TLS
  # records of 16 KiB, as production fronts do, rather than one record per read from the store.
  proxy_buffering on;
  proxy_buffers 16 64k;
  proxy_buffer_size 64k;
  proxy_busy_buffers_size 128k;
  proxy_max_temp_file_size 0;
  proxy_read_timeout 600s;
  proxy_send_timeout 600s;
  # Connections to the stores are kept open between requests, as a production front keeps them,
  # and closed before the store's own idle time-out (Node's default is 5 s, the gateway's 65 s).
  upstream s3_store {
    server 127.0.0.1:$rgw_port;
    keepalive 64;
    keepalive_timeout 30s;
  }
  upstream az_store {
    server 127.0.0.1:$az_port;
    keepalive 64;
    keepalive_timeout 2s;
  }
$(tls_server "$s3_tls_port" localhost s3_store)
$(tls_server "$az_tls_port" localhost az_store)
$(tls_server "$other_tls_port" elsewhere.invalid s3_store)
}
CONF
spawn nginx "$nginx" -p "$run/nginx" -e "$run/log/nginx-error.log" -c "$run/nginx/nginx.conf"
tls_up=0
for _ in $(seq 100); do
  alive nginx || fail "nginx exited" nginx.log nginx-error.log
  if curl -s -o /dev/null --max-time 2 --cacert "$t/ca.pem" "https://127.0.0.1:$s3_tls_port/" &&
    curl -s -o /dev/null --max-time 2 --cacert "$t/ca.pem" \
      "https://127.0.0.1:$az_tls_port/$BF_AZ_ACCOUNT?comp=list"; then
    tls_up=1
    break
  fi
  sleep 0.1
done
[[ $tls_up -eq 1 ]] || fail "the TLS fronts did not answer" nginx.log nginx-error.log
mark "TLS fronts answer"

{
  printf 'BF_S3_ENDPOINT=%q\n' "http://127.0.0.1:$rgw_port"
  printf 'BF_S3_ACCESS_KEY=%q\n' "$BF_S3_ACCESS_KEY"
  printf 'BF_S3_SECRET_KEY=%q\n' "$BF_S3_SECRET_KEY"
  printf 'BF_S3_REGION=%q\n' "$BF_S3_REGION"
  printf 'BF_AZ_ENDPOINT=%q\n' "http://127.0.0.1:$az_port/$BF_AZ_ACCOUNT"
  printf 'BF_AZ_ACCOUNT=%q\n' "$BF_AZ_ACCOUNT"
  printf 'BF_AZ_KEY=%q\n' "$BF_AZ_KEY"
  printf 'BF_S3_HTTPS_ENDPOINT=%q\n' "https://localhost:$s3_tls_port"
  printf 'BF_AZ_HTTPS_ENDPOINT=%q\n' "https://127.0.0.1:$az_tls_port/$BF_AZ_ACCOUNT"
  printf 'BF_S3_OTHER_NAME_ENDPOINT=%q\n' "https://127.0.0.1:$other_tls_port"
  printf 'BF_S3_HTTPS_VHB_BUCKET=%q\n' "$vhb_bucket"
  printf 'BF_TEST_CA=%q\n' "$t/ca.pem"
  printf 'BF_TEST_CA_DIR=%q\n' "$t/cadir"
  printf 'BF_STORES_DIR=%q\n' "$run"
  printf 'BF_STORE_CLIENT=%q\n' "$here/client.mjs"
} >"$run/env.tmp"
mv "$run/env.tmp" "$run/env"
ok=1
mark "ready"
echo "stores up in $(elapsed)s: S3 http://127.0.0.1:$rgw_port (https://localhost:$s3_tls_port)," \
  "Azure http://127.0.0.1:$az_port/$BF_AZ_ACCOUNT (https port $az_tls_port) (run dir $run)"
