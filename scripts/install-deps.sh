#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and demonstrate blobferry.
# Idempotent: does nothing when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev libpugixml-dev libacl1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  clang-format-14                   # the format check of make test (version pinned: formats differ)
  attr acl
  git dpkg-dev groff-base man-db    # version line, make deb, manual pages
  ceph-mon ceph-osd radosgw
  awscli
  rclone
  nginx-light                       # the TLS fronts of the test stores; the benchmark's file server
  openssl                           # the test stores' throw-away CA and certificates
  nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (a machine image); accept any node/npm on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
# Any nginx with TLS serves the benchmark's static file and the test stores' TLS fronts.
if command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]]; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nginx-light ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
# The AWS CLI may also be on PATH already.
if command -v aws >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == awscli ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test stores and independent clients from npm, pinned by the lockfile.
if [[ -f tests/stores/package-lock.json ]]; then
  if [[ ! -d tests/stores/node_modules ]] ||
     [[ tests/stores/package-lock.json -nt tests/stores/node_modules/.package-lock.json ]]; then
    echo "install-deps: npm ci in tests/stores"
    (cd tests/stores && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
