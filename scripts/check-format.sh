#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what clang-format 14 makes of it with the
# project's .clang-format (other versions format some constructs differently). `make format`
# formats the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $fmt ]]; then
  echo "check-format: clang-format-14 is not installed (scripts/install-deps.sh installs it)"
  exit 1
fi
git ls-files -z '*.cc' '*.h' | xargs -0 "$fmt" --dry-run --Werror
