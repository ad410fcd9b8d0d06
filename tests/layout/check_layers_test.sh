#!/usr/bin/env bash
# Feeds scripts/check-layers.sh small trees, each a valid base tree plus one file that breaks a
# layer rule in a way that compiles (or one dependency it cannot place), and expects it to fail
# naming the rule; the base tree alone must pass. These are the ways past a check that reads
# include lines as text: a relative, angle-bracket or macro include, an include after a
# comment, a header of another suffix, and a folder reached through a header that the layer may
# include.
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The base tree: each store client, a connection header that holds both (as the front end's
# does), an Azure operation header, a shared step and an S3 operation that uses what it may.
base=$work/base
mkdir -p "$base"/src/{platform/s3,platform/azure,connections,ops/s3,ops/azure,ops/common} \
  "$base/tools"
printf '#pragma once\nstruct S3Client {};\n' >"$base/src/platform/s3/client.h"
printf '#pragma once\nstruct AzureClient {};\n' >"$base/src/platform/azure/client.h"
printf '#pragma once\n#include "src/platform/azure/client.h"\n#include "src/platform/s3/client.h"\n' \
  >"$base/src/connections/both.h"
printf '#pragma once\nstruct Blob {};\n' >"$base/src/ops/azure/blob.h"
printf '#pragma once\nint step();\n' >"$base/src/ops/common/step.h"
printf '#include "src/ops/common/step.h"\n#include "src/platform/s3/client.h"\nS3Client s3;\n' \
  >"$base/src/ops/s3/ok.cc"
printf '#pragma once\nint helper();\n' >"$base/tools/helper.h"

# file | content | what the failure line must say
cases=(
  'src/ops/s3/bad.cc|#include "../azure/blob.h"\nBlob b;|src/ops/s3 may not use src/ops/azure'
  'src/ops/s3/bad.cc|#include <src/ops/azure/blob.h>\nBlob b;|src/ops/s3 may not use src/ops/azure'
  'src/ops/s3/bad.cc|/* the blob type */ #include "src/ops/azure/blob.h"\nBlob b;|src/ops/s3 may not use src/ops/azure'
  'src/ops/s3/bad.cc|#define BLOB_H "src/ops/azure/blob.h"\n#include BLOB_H\nBlob b;|src/ops/s3 may not use src/ops/azure'
  'src/ops/s3/bad.hpp|#pragma once\n#include "src/ops/azure/blob.h"|src/ops/s3/bad.hpp reads src/ops/azure/blob.h'
  'src/ops/s3/bad.cc|#include "src/connections/both.h"\nAzureClient* client = nullptr;|src/ops/s3/bad.cc reads src/platform/azure/client.h (itself or through its includes): src/ops/s3 may not use src/platform/azure'
  'src/ops/common/bad.cc|#include "src/platform/s3/client.h"|src/ops/common may not use src/platform/s3'
  'src/ops/s3/bad.cc|#include "tools/helper.h"|src/ops/s3/bad.cc reads tools/helper.h: a file of no folder'
  'src/newlayer/x.cc|int x;|src/newlayer/x.cc: its folder has no entry'
  'src/ops/s3/bad.cc|#include "src/ops/s3/missing.h"|src/ops/s3/bad.cc: '
)

failures=0
if ! out=$(bash "$check" --root "$base" 2>&1); then
  echo "FAIL: the base tree does not pass:"
  echo "$out"
  failures=1
fi
for row in "${cases[@]}"; do
  IFS='|' read -r file content expected <<<"$row"
  tree=$work/case
  rm -rf "$tree"
  cp -r "$base" "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf "$content\n" >"$tree/$file"
  if out=$(bash "$check" --root "$tree" 2>&1); then
    echo "FAIL: $file passed the check: $(printf "$content" | head -1)"
    failures=$((failures + 1))
  elif [[ $out != *"$expected"* ]]; then
    echo "FAIL: $file: expected a line with \"$expected\", got:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok: $file ($(printf "$content" | head -1)): $(printf '%s\n' "$out" | head -1)"
  fi
done
# The build's own record: a tree whose forbidden include only the real compile sees (behind a
# macro that the build defines), built with Ninja. Given the build directory, the check must name
# the include; after a later edit of a source, until the next build, it must say that the
# build's record of that source is out of date.
if command -v cmake >/dev/null && command -v ninja >/dev/null; then
  tree=$work/built
  rm -rf "$tree"
  cp -r "$base" "$tree"
  printf '#ifdef REAL_BUILD\n#include "src/ops/azure/blob.h"\n#endif\nint n;\n' \
    >"$tree/src/ops/s3/hidden.cc"
  cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(layers_fixture CXX)
include_directories(${CMAKE_SOURCE_DIR})
add_library(fixture STATIC src/ops/s3/ok.cc src/ops/s3/hidden.cc)
target_compile_definitions(fixture PRIVATE REAL_BUILD)
CMAKE
  if ! cmake -S "$tree" -B "$tree/build" -G Ninja >"$work/cmake.log" 2>&1 ||
    ! cmake --build "$tree/build" >>"$work/cmake.log" 2>&1; then
    echo "FAIL: the fixture build failed:"
    cat "$work/cmake.log"
    failures=$((failures + 1))
  else
    # Without the build directory the preprocessor pass alone does not see it (no REAL_BUILD).
    bash "$check" --root "$tree" >/dev/null 2>&1 &&
      echo "note: without the build directory the include behind REAL_BUILD is not seen"
    if out=$(bash "$check" --root "$tree" "$tree/build" 2>&1) ||
      [[ $out != *"src/ops/s3/hidden.cc reads src/ops/azure/blob.h"* ]]; then
      echo "FAIL: the build's record did not show the include behind REAL_BUILD:"
      echo "$out"
      failures=$((failures + 1))
    else
      echo "ok: the build's record shows it: $(printf '%s\n' "$out" | head -1)"
    fi
    sleep 0.01
    touch "$tree/src/ops/s3/ok.cc"
    if out=$(bash "$check" --root "$tree" "$tree/build" 2>&1) ||
      [[ $out != *"src/ops/s3/ok.cc: the build's record of it is out of date"* ]]; then
      echo "FAIL: an edited source passed with the build's old record:"
      echo "$out"
      failures=$((failures + 1))
    else
      echo "ok: an edit after the build: $(printf '%s\n' "$out" | grep ok.cc | head -1)"
    fi
  fi
fi
exit $((failures > 0))
