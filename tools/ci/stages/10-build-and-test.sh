#!/usr/bin/env bash
# Release build with warnings as errors, then every CTest test.
set -euo pipefail
build=build/ci-main
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-Werror"
cmake --build "$build" -j "${OMBREL_JOBS:-2}"
ctest --test-dir "$build" --output-on-failure -j "${OMBREL_JOBS:-2}" --timeout 600
