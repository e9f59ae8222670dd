#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format (.clang-format).
#   scripts/format.sh          rewrites them in place
#   scripts/format.sh --check  changes nothing; fails on any difference (the test command)
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run -Werror "${sources[@]}"
  echo "format: ${#sources[@]} files as .clang-format wants them"
else
  clang-format -i "${sources[@]}"
fi
