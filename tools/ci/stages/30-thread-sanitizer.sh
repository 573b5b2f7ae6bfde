#!/usr/bin/env bash
# ThreadSanitizer: the client tests that run exchanges, built with
# -fsanitize=thread in a tree of their own, first of all the test in which 16
# threads with separate clients submit at once. Any report fails the stage,
# also one from the demo program that some of these tests start: reports go
# to files in a temporary folder, which must stay empty.
#
# libcurl and OpenSSL are not instrumented; tests/transport/tsan.supp lists
# what may be suppressed inside them (nothing of ours).
#
# The "tsan" presets, in their tree build/tsan: they name the tests' targets
# and labels and hold the sanitizer options, to which this stage adds only
# where reports go. Locally, the same as this stage (from the repository root):
#   bash tools/ci/stages/30-thread-sanitizer.sh
# or with the reports in the tests' output: cmake --workflow --preset tsan
set -euo pipefail
source tools/ci/configure_preset.sh
jobs=${OMBREL_JOBS:-2}

configure_preset tsan build/tsan >/dev/null
cmake --build --preset tsan -j "$jobs"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="log_path=$reports/tsan"

rc=0
# The concurrency test alone first, so that its verdict is plain to see.
ctest --preset tsan -j 1 -R 'ConcurrentClients' || rc=$?
if [ "$rc" -eq 0 ]; then
  ctest --preset tsan -j "$jobs" || rc=$?
fi

source tools/ci/sanitizer_reports.sh
sanitizer_reports_fail ThreadSanitizer "$reports" || rc=1
exit "$rc"
