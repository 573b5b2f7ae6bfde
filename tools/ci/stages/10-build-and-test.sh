#!/usr/bin/env bash
# The "ci" presets (RelWithDebInfo, warnings as errors, slow tests on) in
# their tree, build/ci, then every CTest test, those labelled "slow" included.
# Locally the same: cmake --workflow --preset ci
set -euo pipefail
source tools/ci/configure_preset.sh
jobs=${OMBREL_JOBS:-2}
configure_preset ci build/ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"
