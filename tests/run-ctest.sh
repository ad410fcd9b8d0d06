#!/usr/bin/env bash
# Runs every test of a build: starts the local test stores, runs ctest, stops the stores.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
if [[ -x $here/stores/up.sh ]]; then
  run=$(mktemp -d /tmp/bf-stores.XXXXXX)
  trap 'bash "$here/stores/down.sh" "$run" || true; rm -rf "$run"' EXIT
  bash "$here/stores/up.sh" "$run"
  # up.sh writes the store addresses and keys as environment assignments.
  set -a; source "$run/env"; set +a
fi
cd "$build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 ctest --output-on-failure -j "${BF_CTEST_JOBS:-6}" --timeout 900
