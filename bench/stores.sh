# Sourced by the benchmark scripts once they have set root, work, stores="" and bucket (or, for
# Azure, container and bench_store=azure). Stops on exit what the script started (its bucket or
# container, the local stores, the scratch directory), starts the local stores when none are
# configured, and exports the independent client's path.
# A script that must empty its bucket first defines bench_empty_bucket before sourcing this.
bench_cleanup() {
  set +e
  if [[ -n ${BF_S3_ENDPOINT:-} && -n ${bucket_made:-} ]]; then
    if declare -F bench_empty_bucket >/dev/null; then bench_empty_bucket; fi
    node "$BF_STORE_CLIENT" s3 rb "$bucket" --force >/dev/null 2>&1
  fi
  if [[ -n ${BF_AZ_ENDPOINT:-} && -n ${container_made:-} ]]; then
    node "$BF_STORE_CLIENT" az rb "$container" >/dev/null 2>&1
  fi
  [[ -n $stores ]] && bash "$root/tests/stores/down.sh" "$stores" >/dev/null 2>&1
  rm -rf "$work"
}
trap bench_cleanup EXIT
trap "exit 1" INT TERM HUP

if [[ ${bench_store:-s3} == azure ]]; then
  bench_endpoint=${BF_AZ_ENDPOINT:-}
else
  bench_endpoint=${BF_S3_ENDPOINT:-}
fi
if [[ -z $bench_endpoint ]]; then
  stores=$work/stores
  echo "${0##*/}: starting the local stores"
  bash "$root/tests/stores/up.sh" "$stores" >/dev/null
  set -a
  # shellcheck disable=SC1091
  source "$stores/env"
  set +a
fi
export BF_STORE_CLIENT=${BF_STORE_CLIENT:-$root/tests/stores/client.mjs}
