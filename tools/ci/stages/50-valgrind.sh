#!/usr/bin/env bash
# The demo program under valgrind's memcheck on four paths (success against
# the loopback test server, refused configuration, missing test.wav, failed
# exchange: a certificate that is not trusted, and nothing listening). Any
# memory error or definite, indirect or possible leak fails the stage;
# tools/ci/valgrind.supp holds only one-time allocations inside libcurl and
# OpenSSL, nothing of ours. Reuses the demo that stage 10 built in
# build/ci (configures it there with the "ci" preset when it is missing).
# Then the pool, retry, progress, cancel and hostile-answer tests under
# memcheck too.
#
# Locally: bash tools/ci/stages/50-valgrind.sh
set -euo pipefail

root=$PWD
source tools/wait_for_line.sh
source tools/ci/configure_preset.sh
build=build/ci
jobs=${OMBREL_JOBS:-2}
demo=$build/Dictratestdemo/Dictratestdemo

if ! grep -qsx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  configure_preset ci "$build" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target Dictratestdemo submission_tests transport_tests >/dev/null
demo=$(cd "$(dirname "$demo")" && pwd)/$(basename "$demo")

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

bash tests/support/make_test_pki.sh "$work/pki"
secret_id=AKIDvalgrindstage01
secret_key=valgrind-stage-throwaway-key

# The verifying test server, stopped on exit (or by itself after 10 minutes).
OMBREL_SECRET_ID=$secret_id OMBREL_SECRET_KEY=$secret_key PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 tests/support/loopback_server.py --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
  --mode verify --record-dir "$work/records" --lifetime 600 >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
if ! ready=$(wait_for_line "$work/server.out" '^listening on https://localhost:[0-9]+$' "$server_pid" 10); then
  echo "the test server did not come up within 10 s:"
  cat "$work/server.log"
  exit 1
fi
port=${ready##*:}

mkdir -p "$work/with-wav" "$work/without-wav"
head -c 4000 /dev/urandom >"$work/with-wav/test.wav"

failed=0
# run NAME EXPECTED_STATUS FOLDER [VAR=value...]: the demo under valgrind in
# FOLDER with exactly the given environment.
run() {
  local name=$1 expected=$2 dir=$3
  shift 3
  local rc=0
  (cd "$dir" && env -i PATH=/usr/bin:/bin "$@" timeout 300 valgrind --quiet --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --suppressions="$root/tools/ci/valgrind.supp" --log-file="$work/$name.valgrind" \
    "$demo" >"$work/$name.out" 2>"$work/$name.err") || rc=$?
  if [ "$rc" -ne "$expected" ] || [ -s "$work/$name.valgrind" ]; then
    failed=1
    echo "valgrind $name: FAILED (exit $rc, expected $expected)"
    echo "--- output:"; cat "$work/$name.out"; echo
    echo "--- valgrind:"; cat "$work/$name.valgrind"
  else
    echo "valgrind $name: clean (exit $rc)"
  fi
}

pki=$work/pki
creds=(OMBREL_SECRET_ID=$secret_id OMBREL_SECRET_KEY=$secret_key)
run success 0 "$work/with-wav" "${creds[@]}" OMBREL_DICTRA_HOST=localhost:$port OMBREL_CA_BUNDLE=$pki/ca.pem
run configuration-error 255 "$work/with-wav" OMBREL_DICTRA_HOST=localhost:$port OMBREL_CA_BUNDLE=$pki/ca.pem
run missing-file 254 "$work/without-wav" "${creds[@]}" OMBREL_DICTRA_HOST=localhost:$port OMBREL_CA_BUNDLE=$pki/ca.pem
run failed-exchange-untrusted 254 "$work/with-wav" "${creds[@]}" OMBREL_DICTRA_HOST=localhost:$port \
  OMBREL_CA_BUNDLE=$pki/untrusted-ca.pem
run failed-exchange-refused 254 "$work/with-wav" "${creds[@]}" OMBREL_DICTRA_HOST=127.0.0.1:1 \
  OMBREL_CA_BUNDLE=$pki/ca.pem

# The programs-that-keep-running paths: the pool (CancelAll racing
# completions, a pool destroyed from its own completion), retries and their
# pauses, progress, Cancel in every phase and the hostile answers. Time
# limits are stretched (valgrind slows every instruction); the peak-memory
# figure of the endless answer means nothing under valgrind's allocator.
# gtest_case NAME EXECUTABLE FILTER
gtest_case() {
  local name=$1 executable=$2 filter=$3 rc=0
  OMBREL_TEST_TIME_SCALE=10 timeout 600 valgrind --quiet --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --suppressions="$root/tools/ci/valgrind.supp" --log-file="$work/$name.valgrind" \
    "$executable" --gtest_filter="$filter" >"$work/$name.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ -s "$work/$name.valgrind" ]; then
    failed=1
    echo "valgrind $name: FAILED (exit $rc)"
    tail -40 "$work/$name.out"; echo
    echo "--- valgrind:"; cat "$work/$name.valgrind"
  else
    echo "valgrind $name: clean ($(grep -c '^\[       OK \]' "$work/$name.out") tests)"
  fi
}
gtest_case pool-retry-progress "$build/tests/submission/submission_tests" \
  'Pool.*:Retry.*:Progress.*:Table/RetryTable.*:Forms/RetryAfter.*'
gtest_case cancel-hostile-answers "$build/tests/transport/transport_tests" \
  '*Cancel*:*Hostile*:-HostileAnswers.EndlessAnswerPeakMemoryStaysNearTheLimit'

# The success path must really have been verified by the server.
if ! grep -q '"verdict": "ok"' "$work/success.out"; then
  echo "valgrind success: the server's verdict is not ok:"
  cat "$work/success.out"
  failed=1
fi
exit "$failed"
