#!/usr/bin/env bash
# Fails on any C++ file that clang-format (.clang-format) would change.
set -euo pipefail
bash tools/format.sh --check
