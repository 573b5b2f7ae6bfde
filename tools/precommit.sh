#!/usr/bin/env bash
# The check to run before each commit, on every core: the format check (CI's
# first stage), the everyday build (the "dev" presets, in build/dev) and its
# tests, which are the fast ones (the slow ones are registered only in CI's
# build). OMBREL_JOBS=N uses N cores instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source tools/ci/configure_preset.sh
jobs=${OMBREL_JOBS:-$(nproc)}

bash tools/format.sh --check
configure_preset dev build/dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"
echo "precommit: format, build and tests passed"
