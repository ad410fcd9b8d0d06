#!/usr/bin/env bash
# Prints the unit-test targets labelled "concurrent" (see CMakeLists.txt) that exist in this
# tree: the ones that hold threads (request server, block writer, connection caches, copy parts,
# bulk download, HTTP pool, managed transfers).
cd "$(dirname "$0")/unit" || exit 1
declare -A dirs=(
  [unit_base]=util [unit_http]=platform/http [unit_s3]=platform/s3 [unit_fsside]=fsside
  [unit_connections]=connections [unit_ops_s3]=ops/s3 [unit_ops_bulk]=ops/bulk
  [unit_frontend]=frontend
)
for t in unit_base unit_http unit_s3 unit_fsside unit_connections unit_ops_s3 unit_ops_bulk \
  unit_frontend; do
  ls "${dirs[$t]}"/*_test.cc >/dev/null 2>&1 && printf '%s ' "$t"
done
echo
