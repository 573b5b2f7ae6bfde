#!/usr/bin/env bash
# Every CTest test again, built with AddressSanitizer and UBSan in a tree of
# its own (Debug, -fno-sanitize-recover=all). Any sanitizer report fails the
# stage, also one from a child process whose exit status a test ignores:
# reports go to files in a temporary folder, which must stay empty. The tree
# is built with clang, whose UBSan writes to that folder too (g++'s libubsan
# ignores log_path next to ASan); the main stage covers g++.
# Tests labelled "slow" (long recognition runs) are left to the plain build.
#
# The "asan" presets, in their tree build/asan; their test preset holds the
# sanitizer options, to which this stage adds only where reports go. Locally
# (reports then show in the tests' output): cmake --workflow --preset asan
set -euo pipefail
source tools/ci/configure_preset.sh
jobs=${OMBREL_JOBS:-2}

configure_preset asan build/asan >/dev/null
cmake --build --preset asan -j "$jobs"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan"

rc=0
ctest --preset asan -j "$jobs" || rc=$?

source tools/ci/sanitizer_reports.sh
sanitizer_reports_fail sanitizer "$reports" || rc=1
exit "$rc"
