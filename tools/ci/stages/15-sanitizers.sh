#!/usr/bin/env bash
# Every CTest test again, built with AddressSanitizer and UBSan in a tree of
# its own (Debug, -fno-sanitize-recover=all). Any sanitizer report fails the
# stage, also one from a child process whose exit status a test ignores:
# reports go to files in a temporary folder, which must stay empty. The tree
# is built with clang, whose UBSan writes to that folder too (g++'s libubsan
# ignores log_path next to ASan); the main stage covers g++.
# Tests labelled "slow" (long recognition runs) are left to the plain build.
#
# Locally, the same tests with the same options in build/asan (the "asan"
# presets; a report then shows in the test's output instead of a folder):
#   cmake --preset asan && cmake --build --preset asan -j && ctest --preset asan -j 8
set -euo pipefail

build=${OMBREL_ASAN_BUILD:-build/ci-asan}
jobs=${OMBREL_JOBS:-2}

cmake --preset asan -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

rc=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -LE slow || rc=$?

source tools/ci/sanitizer_reports.sh
sanitizer_reports_fail sanitizer "$reports" || rc=1
exit "$rc"
