#!/usr/bin/env bash
# A short tour of blobferry: starts a local S3 store (Ceph RADOS Gateway), uploads local files
# with their owner, mode, times, ACL and attributes with blobferry, and lets blobferry build a
# cache directory from them with the stand-in file-system helpers: entries without data (head,
# lookupts), metadata applied (getobjmetats), whole, ranged and conditional downloads, once from
# the command line and once through the request server; finally a small tree makes the round
# trip (upload, then restore into a fresh directory) and is compared with stat, getfattr and
# getfacl. Last, the same files go to Azure Blob Storage (Azurite) and come back with -az.
#
# usage: scripts/demo.sh BUILD_DIR   (make demo builds the release and runs this)
# With BF_S3_* and BF_AZ_* set (an env file of tests/stores/up.sh sourced), those stores are used
# instead of new ones.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bf=$build/blobferry
export BLOBFERRY_HELPER_DIR=$build/helpers
for f in "$bf" "$BLOBFERRY_HELPER_DIR/nodeforge" "$BLOBFERRY_HELPER_DIR/tagforge"; do
  [[ -x $f ]] || { echo "demo: $f is not built (run make release)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/blobferry-demo.XXXXXX)
cache=$work/cache
mkdir -p "$cache"
stores=""
server_pid=""
cleanup() {
  set +e
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n ${bucket_made:-} ]] && node "$BF_STORE_CLIENT" s3 rb "$bucket" --force >/dev/null 2>&1
  [[ -n ${container_made:-} ]] && node "$BF_STORE_CLIENT" az rb "$container" >/dev/null 2>&1
  [[ -n $stores ]] && bash "$root/tests/stores/down.sh" "$stores" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

bold="" plain=""
if [[ -t 1 ]]; then
  bold=$(tput bold 2>/dev/null || true)
  plain=$(tput sgr0 2>/dev/null || true)
fi
section() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
say() { printf '   %s\n' "$*"; }

section "Local stores: S3 (Ceph RADOS Gateway) and Azure Blob Storage (Azurite)"
if [[ -z ${BF_S3_ENDPOINT:-} || -z ${BF_AZ_ENDPOINT:-} ]]; then
  stores=$work/stores
  bash "$root/tests/stores/up.sh" "$stores" | sed 's/^/   /'
  set -a
  # shellcheck disable=SC1091
  source "$stores/env"
  set +a
else
  say "using the running stores at $BF_S3_ENDPOINT and $BF_AZ_ENDPOINT"
fi
export BF_STORE_CLIENT=${BF_STORE_CLIENT:-$root/tests/stores/client.mjs}
s3c() { node "$BF_STORE_CLIENT" s3 "$@"; }

bucket=demo-$$
s3c mb "$bucket" >/dev/null
bucket_made=1

# The files that go up. As root they get owner 1000:1000 (otherwise they keep the caller's).
src=$work/src
mkdir -p "$src"
head -c $((24 * 1024 * 1024)) /dev/urandom >"$src/sample.bin"
printf 'blobferry moves files between a cache and object storage.\n' >"$src/readme.txt"
printf 'first version\n' >"$src/log.txt"
chmod 0640 "$src/readme.txt"
((EUID == 0)) && chown 1000:1000 "$src/readme.txt"
setfacl -m u:1001:r "$src/readme.txt" 2>/dev/null || true
setfattr -n user.project -v demo "$src/readme.txt" 2>/dev/null || true
touch -d 2024-03-01T09:30:00Z "$src/readme.txt"
touch -d 2024-02-01T08:00:00Z "$src/sample.bin"

# blobferry gets the keys on standard input (-interactive), so they never show on a command line.
keys=$(printf '%s\n%s\n' "$BF_S3_ACCESS_KEY" "$BF_S3_SECRET_KEY")
# bfx ARGS...: runs one request, shows its command line (without the store options) and status.
bfx() {
  printf '   %s$ blobferry %s%s\n' "$bold" "$*" "$plain"
  local rc=0
  "$bf" -interactive -e "$BF_S3_ENDPOINT" -b "$bucket" "$@" <<<"$keys" >"$work/out" 2>&1 || rc=$?
  sed 's/^/     /' "$work/out"
  say "  -> exit $rc$( ((rc == 237)) && echo ' (not modified: the cached file is current)')"
  return 0
}
# show PATH...: owner, mode, size, allocated bytes, modification time, ETag and attributes.
show() {
  local p
  for p in "$@"; do
    [[ -e $p ]] || { say "${p#"$cache"/}: (absent)"; continue; }
    stat -c '%n|%u:%g %A %s bytes (%b blocks on disk) mtime %y' "$p" |
      sed "s|^$cache/||" | awk -F'|' '{ printf "   %-18s %s\n", $1, $2 }'
    getfattr --absolute-names -d -m '^(user|trusted)\.' "$p" 2>/dev/null | grep -v '^#' |
      grep -v '^$' | sed 's/^/        /' || true
    getfacl -cp "$p" 2>/dev/null | grep -E '^(user|group):[^:]+:' | sed 's/^/        acl /' || true
  done
}
sum() { sha256sum "$1" | cut -c1-16; }

# ---------------------------------------------------------------------------------------------
section "Upload with blobferry: data, owner, mode, times, ACL and attributes (-tagforge)"
bfx -o docs/readme.txt -p "$src/readme.txt" -tagforge upload
bfx -o data/sample.bin -p "$src/sample.bin" -tagforge upload
bfx -o data/log.txt -p "$src/log.txt" -tagforge upload
node -e '
  const items = JSON.parse(require("fs").readFileSync(0, "utf8"));
  for (const o of items) console.log(`   ${o.key.padEnd(18)} ${String(o.size).padStart(9)} bytes  ${o.etag}`);
' < <(s3c ls "$bucket")
say "metadata of docs/readme.txt, as an independent S3 client reads it:"
s3c head "$bucket" docs/readme.txt |
  node -e 'const m = JSON.parse(require("fs").readFileSync(0, "utf8")).metadata;
    for (const [k, v] of Object.entries(m)) console.log(`     ${k} = ${v}`);'
# headfield KEY FIELD: one field of the independent client's head answer.
headfield() {
  s3c head "$bucket" "$1" | node -e "process.stdout.write(String(JSON.parse(require('fs').readFileSync(0, 'utf8'))['$2']))"
}
etag=$(headfield docs/readme.txt etag)
before=$(headfield docs/readme.txt lastModified)
sleep 1.1
say "an unchanged file uploaded again with -E (the ETag it was stored with) sends nothing:"
bfx -o docs/readme.txt -p "$src/readme.txt" -tagforge -E "${etag//\"/}" upload
say "Last-Modified before $before, after $(headfield docs/readme.txt lastModified)"

# ---------------------------------------------------------------------------------------------
section "Cache entries without data: head -nodeforge and lookupts"
ino=$(stat -c %i "$cache")
bfx -o docs/readme.txt -p "$cache/docs/readme.txt" -nodeforge -I "$ino" head
bfx -o data/sample.bin -p "$cache/data/sample.bin" -I "$ino" lookupts
show "$cache/docs/readme.txt" "$cache/data/sample.bin"

section "Object metadata applied to the entry: getobjmetats"
bfx -o docs/readme.txt -p "$cache/docs/readme.txt" -I "$ino" getobjmetats
show "$cache/docs/readme.txt"

# ---------------------------------------------------------------------------------------------
section "Whole download in parallel 8 MiB parts, stamped with ETag and time (-setetag)"
[[ -e $cache/data/sample.bin ]] || { mkdir -p "$cache/data"; : >"$cache/data/sample.bin"; }
start=$(date +%s.%N)
bfx -o data/sample.bin -p "$cache/data/sample.bin" -setetag download
say "$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "took %.2f s", e - s }')"
bfx -o docs/readme.txt -p "$cache/docs/readme.txt" -setetag download
show "$cache/data/sample.bin" "$cache/docs/readme.txt"
say "sha256 object $(sum "$src/sample.bin")  cached file $(sum "$cache/data/sample.bin")"
cmp -s "$src/sample.bin" "$cache/data/sample.bin" && say "identical" || say "DIFFERENT"

section "Ranged download: 1 MiB from offset 5 MiB into a fresh sparse entry"
truncate -s $((24 * 1024 * 1024)) "$cache/data/range.bin"
bfx -o data/sample.bin -p "$cache/data/range.bin" -offset $((5 * 1024 * 1024)) \
  -length $((1024 * 1024)) -blocksize-kib 1024 download
show "$cache/data/range.bin"
cmp -s -i $((5 * 1024 * 1024)) -n $((1024 * 1024)) "$src/sample.bin" "$cache/data/range.bin" &&
  say "bytes 5 MiB .. 6 MiB equal the object's; the rest is still holes"

section "Conditional download (-m): only when the object changed"
bfx -o data/log.txt -p "$cache/data/log.txt" -setetag download
stamp=$(date -u -r "$cache/data/log.txt" +%Y-%m-%dT%H:%M:%SZ)
say "cached: $(cat "$cache/data/log.txt"), stamp time $stamp"
bfx -o data/log.txt -p "$cache/data/log.txt" -m "$stamp" -setetag download
sleep 1.1
printf 'second version\n' >"$src/log.txt"
"$bf" -interactive -e "$BF_S3_ENDPOINT" -b "$bucket" -o data/log.txt -p "$src/log.txt" -tagforge \
  upload <<<"$keys" >/dev/null 2>&1
say "(a new version of data/log.txt is uploaded)"
bfx -o data/log.txt -p "$cache/data/log.txt" -m "$stamp" -offset 6 -setetag download
say "cached: $(cat "$cache/data/log.txt")  (the object is newer: fetched whole, not from offset 6)"

# ---------------------------------------------------------------------------------------------
section "The same through the request server (blobferry -daemon)"
rm -rf "$cache/srv"
mkdir -p "$cache/srv"
coproc SERVER { exec "$bf" -daemon 2>"$work/server.err"; }
server_pid=$SERVER_PID
conn="-e $BF_S3_ENDPOINT -a $BF_S3_ACCESS_KEY -s $BF_S3_SECRET_KEY -b $bucket"
requests=(
  "r1 $conn -o data/sample.bin -p $cache/srv/sample.bin -setetag download"
  "r2 $conn -o docs/readme.txt -p $cache/srv/readme.txt -setetag download"
  "r3 $conn -o data/log.txt -p $cache/srv/log.txt -offset 7 -length 6 download"
  "r4 $conn -o no/such/object -p $cache/srv/missing download"
)
for line in "${requests[@]}"; do
  printf '   %s> %s%s\n' "$bold" "${line/$conn/-e ... -b $bucket}" "$plain"
  printf '%s\n' "$line" >&"${SERVER[1]}"
done
for _ in "${requests[@]}"; do
  read -r -t 60 answer <&"${SERVER[0]}" || answer="(no answer)"
  say "< $answer"
done
printf 'quit\n' >&"${SERVER[1]}"
wait "$server_pid" 2>/dev/null || true
server_pid=""
say "(answers come in completion order; 136 = no such object)"
show "$cache/srv/sample.bin" "$cache/srv/readme.txt" "$cache/srv/log.txt"
say "sha256 object $(sum "$src/sample.bin")  served file $(sum "$cache/srv/sample.bin")"

# ---------------------------------------------------------------------------------------------
section "Round trip: a tree goes up with blobferry and comes back into a fresh directory"
rt=$work/rt
mkdir -p "$rt/src/d" "$rt/dst"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$rt/src/big"
printf 'notes\n' >"$rt/src/d/notes"
ln -s notes "$rt/src/d/link"
chmod 2775 "$rt/src/d"
chmod 0640 "$rt/src/d/notes"
chmod 4755 "$rt/src/big"
if ((EUID == 0)); then
  chown 1000:100 "$rt/src/d" "$rt/src/d/notes"
  chown -h 2000:200 "$rt/src/d/link"
fi
setfacl -m u:1001:rwx -d -m u:1001:r-x "$rt/src/d" 2>/dev/null || true
setfacl -m g:1002:r "$rt/src/d/notes" 2>/dev/null || true
setfattr -n user.owner -v team-a "$rt/src/d/notes" 2>/dev/null || true
setfattr -n user.kind -v tree "$rt/src/d" 2>/dev/null || true
touch -h -d 2023-05-06T07:08:09Z "$rt/src/d/notes" "$rt/src/big"
touch -d 2023-05-06T10:00:00Z "$rt/src/d"
entries=(d/ d/notes d/link big)
for e in "${entries[@]}"; do
  bfx -o "rt/$e" -p "$rt/src/${e%/}" -tagforge -blocksize-kib 5120 upload
done
say "(big went up in four parts of 5 MiB)"
rtino() { stat -c %i "$(dirname "$rt/dst/$1")"; }
bfx -o rt/d/ -p "$rt/dst/d" -I "$(rtino d)" getobjmetats
for e in d/notes big; do
  bfx -o "rt/$e" -p "$rt/dst/$e" -I "$(rtino "$e")" lookupts
  bfx -o "rt/$e" -p "$rt/dst/$e" -I "$(rtino "$e")" -acl -P -setetag -blocksize-kib 5120 download
done
bfx -o rt/d/link -p "$rt/dst/d/link" -I "$(rtino d/link)" getobjmetats
say "(the directory's metadata once more: creating its entries changed its times)"
bfx -o rt/d/ -p "$rt/dst/d" -I "$(rtino d)" getobjmetats
# listing DIR: owner, permission bits (set-id and sticky bits are not restored), size, mtime
# (links: target), attributes and ACLs.
listing() {
  (
    cd "$1"
    for e in d d/notes d/link big; do
      if [[ -L $e ]]; then
        printf '%s %s link -> %s\n' "$e" "$(stat -c %u:%g "$e")" "$(readlink "$e")"
      else
        printf '%s %s %03o %s %s\n' "$e" "$(stat -c %u:%g "$e")" $((0$(stat -c %a "$e") & 0777)) \
          "$(stat -c %s "$e")" "$(date -u -r "$e" +%FT%TZ)"
      fi
    done
    getfattr -d -h d d/notes d/link big 2>/dev/null
    getfacl -n d d/notes big 2>/dev/null | grep -v '^# flags:'
  )
}
listing "$rt/src" | sed 's/^/   /'
if diff <(listing "$rt/src") <(listing "$rt/dst") >"$work/rt.diff"; then
  say "the fresh directory matches: stat, getfattr and getfacl agree"
else
  say "DIFFERENCES:"
  sed 's/^/     /' "$work/rt.diff"
fi
cmp -s "$rt/src/big" "$rt/dst/big" && say "big: identical bytes" || say "big: DIFFERENT"

# ---------------------------------------------------------------------------------------------
section "Azure Blob Storage (Azurite): the same round trip with -az"
azc() { node "$BF_STORE_CLIENT" az "$@"; }
container=demo-az-$$
azc mb "$container" >/dev/null
container_made=1
azkeys=$(printf '%s\n%s\n' "$BF_AZ_ACCOUNT" "$BF_AZ_KEY")
# bfaz ARGS...: one Azure request, shown and answered like bfx.
bfaz() {
  printf '   %s$ blobferry -az %s%s\n' "$bold" "$*" "$plain"
  local rc=0
  "$bf" -az -interactive -e "$BF_AZ_ENDPOINT" -b "$container" "$@" <<<"$azkeys" >"$work/out" 2>&1 || rc=$?
  sed 's/^/     /' "$work/out"
  say "  -> exit $rc"
}
bfaz -o docs/readme.txt -p "$src/readme.txt" -tagforge upload
bfaz -o data/sample.bin -p "$src/sample.bin" -tagforge upload
say "metadata of docs/readme.txt, as the Azure SDK reads it (names in the \"_\" form):"
azc props "$container" docs/readme.txt |
  node -e 'const m = JSON.parse(require("fs").readFileSync(0, "utf8")).metadata;
    for (const [k, v] of Object.entries(m)) console.log(`     ${k} = ${v}`);'
mkdir -p "$cache/az"
azino=$(stat -c %i "$cache/az")
bfaz -o docs/readme.txt -p "$cache/az/readme.txt" -I "$azino" getobjmetats
bfaz -o docs/readme.txt -p "$cache/az/readme.txt" -setetag download
bfaz -o data/sample.bin -p "$cache/az/sample.bin" -setetag download
show "$cache/az/readme.txt" "$cache/az/sample.bin"
say "sha256 object $(sum "$src/sample.bin")  cached file $(sum "$cache/az/sample.bin")"
cmp -s "$src/sample.bin" "$cache/az/sample.bin" && say "identical" || say "DIFFERENT"
cmp -s "$src/readme.txt" "$cache/az/readme.txt" && say "readme.txt: identical bytes" || say "readme.txt: DIFFERENT"

section "The cache directory"
(cd "$cache" && find . -type f -printf '   %-22p %10s bytes  %M %U:%G  %TY-%Tm-%Td %TH:%TM:%.2TS\n' | sort)
echo
