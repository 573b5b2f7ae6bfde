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
# Locally, the same as this stage (from the repository root):
#   bash tools/ci/stages/30-thread-sanitizer.sh
# or, in build/tsan with the "tsan" presets (reports in the tests' output):
#   cmake --preset tsan && cmake --build --preset tsan -j && ctest --preset tsan
set -euo pipefail

build=${OMBREL_TSAN_BUILD:-build/ci-tsan}
jobs=${OMBREL_JOBS:-2}

cmake --preset tsan -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target concurrent_clients_test settings_tests signing_tests request_tests transport_tests submission_tests demo_tests

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/transport/tsan.supp:log_path=$reports/tsan"

rc=0
# The concurrency test alone first, so that its verdict is plain to see.
ctest --test-dir "$build" --output-on-failure --timeout 300 -R 'ConcurrentClients' || rc=$?
if [ "$rc" -eq 0 ]; then
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -L 'settings|signing|request|transport|submission|demo' || rc=$?
fi

source tools/ci/sanitizer_reports.sh
sanitizer_reports_fail ThreadSanitizer "$reports" || rc=1
exit "$rc"
