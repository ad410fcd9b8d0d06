#!/usr/bin/env bash
# Prints the unit-test targets labelled "concurrent" that exist in this tree.
cd "$(dirname "$0")/unit" || exit 1
for d in base http s3 fsside frontend; do
  ls "$d"/*_test.cc >/dev/null 2>&1 && printf 'unit_%s ' "$d"
done
echo
