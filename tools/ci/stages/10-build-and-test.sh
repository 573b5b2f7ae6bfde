#!/usr/bin/env bash
# The "ci" preset (RelWithDebInfo, warnings as errors, slow tests on) in
# build/ci-main, then every CTest test, those labelled "slow" included.
# Locally, the same in build/ci: cmake --workflow --preset ci
set -euo pipefail
build=build/ci-main
cmake --preset ci -B "$build"
cmake --build "$build" -j "${OMBREL_JOBS:-2}"
ctest --test-dir "$build" --output-on-failure -j "${OMBREL_JOBS:-2}" --timeout 600
