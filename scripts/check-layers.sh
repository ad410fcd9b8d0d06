#!/usr/bin/env bash
# Fails when a source file includes a folder that its layer may not use. Each folder of src/ may
# include itself and the folders listed for it here (a map of the architecture, lowest first);
# "platform" stands for the object types shared by both store clients (src/platform/*.h).
# In particular: ops/s3 and ops/azure never include each other, ops/common includes neither
# store's operations nor either store client, and ops/bulk reaches a store only through the
# routines that dispatch hands it.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [errors]=""
  [util]="errors"
  [platform/proc]="errors util"
  [log]="errors util platform/proc"
  [request]="errors util log"
  [platform]="errors util"
  [platform/http]="errors util log platform/proc"
  [platform/s3]="errors util log platform platform/http"
  [platform/azure]="errors util log platform platform/http"
  [fsside]="errors util log platform/proc platform request"
  [connections]="errors util log platform platform/http platform/s3 platform/azure request"
  [ops/common]="errors util log platform/proc platform request fsside"
  [ops/s3]="errors util log platform/proc platform platform/http platform/s3 request fsside connections ops/common"
  [ops/azure]="errors util log platform/proc platform platform/http platform/azure request fsside connections ops/common"
  [ops/bulk]="errors util log platform/proc platform request fsside connections ops/common"
  [frontend]="errors util log platform/proc platform platform/http platform/s3 platform/azure request fsside connections ops/common ops/s3 ops/azure ops/bulk"
)

status=0
while IFS= read -r file; do
  dir=$(dirname "${file#src/}")
  if [[ -z ${allowed[$dir]+set} ]]; then
    echo "check-layers: $file: folder src/$dir has no entry in scripts/check-layers.sh"
    status=1
    continue
  fi
  while IFS= read -r target; do
    tdir=$(dirname "${target#src/}")
    [[ $tdir == "$dir" ]] && continue
    if [[ " ${allowed[$dir]} " != *" $tdir "* ]]; then
      echo "check-layers: $file includes $target: src/$dir may not include src/$tdir"
      status=1
    fi
  done < <(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(src/[^"]*\)".*|\1|p' "$file")
done < <(find src -name '*.h' -o -name '*.cc' | sort)
exit $status
