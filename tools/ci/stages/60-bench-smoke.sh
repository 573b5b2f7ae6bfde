#!/usr/bin/env bash
# Builds the benchmarks (tests and tools off) and runs each benchmark once at
# its smallest size, so that they keep building and running; the figures
# themselves are not judged here. The "bench" preset with warnings as errors,
# a variant of it, hence a tree of its own: build/ci-bench.
set -euo pipefail
source tools/ci/configure_preset.sh
build=build/ci-bench
configure_preset bench "$build" -DCMAKE_CXX_FLAGS="-Werror"
cmake --build "$build" -j "${OMBREL_JOBS:-2}" --target ombrel_bench floor
# The kernels at 1 MiB, and the streamed body there on one thread and with
# the encoder's workers.
"$build/bench/ombrel_bench" --benchmark_filter='/1048576$|BM_streamed_body/1048576/' --benchmark_min_time=0
# The whole-program comparisons at smoke size: every workload against the
# keep-alive nginx sink, after a warm-up that the verifying sink
# (tests/support/loopback_server.py --mode sink) checks (the
# 7 MiB "huge" recording goes in one pass on the workers), then bench/floor
# against the same nginx at one chunk and at several, with and without workers.
cmake --build "$build" -j "${OMBREL_JOBS:-2}" --target Dictratestdemo many_clips
/usr/bin/python3 bench/compare --smoke --demo "$build/Dictratestdemo/Dictratestdemo" \
  --many-clips "$build/bench/many_clips" --floor "$build/bench/floor" --floor-sizes 160044,7340032 \
  --floor-threads=-1,0

# dictra beside the Python pool at smoke size: both are first checked by the
# verifying test server, which is what this keeps working; and dictra's CPU
# per file beside bench/floor's floor.
cmake --build "$build" -j "${OMBREL_JOBS:-2}" --target dictra
/usr/bin/python3 bench/cli_compare --dictra "$build/cli/dictra" --files 20 --jobs 1 --runs 1 --floor "$build/bench/floor"
