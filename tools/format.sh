#!/usr/bin/env bash
# Formats the tree's C++ with clang-format and .clang-format, or with --check
# lists the files it would change and fails. Generated sources are left out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

formatter=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$formatter" ]; then
  echo "format: clang-format not found (apt-get install clang-format-14)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc' | grep -v -x -f tools/format-exclude.txt)

if [ "${1:-}" = "--check" ]; then
  changed=0
  for f in "${files[@]}"; do
    if ! "$formatter" --style=file "$f" | cmp -s - "$f"; then
      echo "format: $f is not formatted (run tools/format.sh)"
      changed=1
    fi
  done
  exit "$changed"
fi
"$formatter" --style=file -i "${files[@]}"
