#!/usr/bin/env bash
# The libFuzzer targets (clang-14, ASan + UBSan), each for a bounded time on a
# copy of its seed corpus in a temporary folder, so the tree is never changed.
# Any crash, sanitizer report, property failure, timeout or memory blow-up
# fails the stage and prints the input that caused it.
#
# The "fuzz" presets, in their tree build/fuzz.
# Locally: OMBREL_FUZZ_SECONDS=300 bash tools/ci/stages/40-fuzz.sh
set -euo pipefail
source tools/ci/configure_preset.sh

build=build/fuzz
seconds=${OMBREL_FUZZ_SECONDS:-30}
jobs=${OMBREL_JOBS:-2}

configure_preset fuzz "$build" >/dev/null
cmake --build --preset fuzz -j "$jobs"
# Every fuzz/fuzz_*.cpp, as the build found them (cmake/FuzzTargets.cmake).
mapfile -t targets <"$build/fuzz/targets.txt"
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets in $build/fuzz/targets.txt"; exit 1; }

# The libraries under test must carry libFuzzer's coverage hooks too, or the
# fuzzers would only see their own code and search blindly.
for lib in common_util/Encrypt/libombrel-dictra-encrypt.a src/libombrel_client_internal.a; do
  # grep -c reads all of nm's output (grep -q would make nm fail on a closed pipe).
  if ! nm "$build/$lib" | grep -c '__sanitizer_cov_8bit_counters_init' >/dev/null; then
    echo "$lib is not built with coverage instrumentation (-fsanitize=fuzzer-no-link)"
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One fuzzer per core at a time; each is single-threaded.
run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/artifacts"
  cp -r "fuzz/corpus/$t" "$dir/corpus"
  local rc=0
  timeout --signal=KILL $((seconds + 120)) "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" \
    >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  dir=$work/$t
  rc=$(cat "$dir/rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$dir/artifacts")" ]; then
    failed=1
    echo "fuzz_$t: FAILED (exit $rc)"
    tail -n 60 "$dir/log"
    for a in "$dir"/artifacts/*; do
      [ -e "$a" ] || continue
      echo "--- input $(basename "$a") ($(stat -c %s "$a") bytes), base64:"
      base64 -w 0 "$a"
      echo
    done
  else
    echo "fuzz_$t: ${runs:-?} executions in ${seconds} s, corpus $(find "fuzz/corpus/$t" -type f | wc -l) -> $corpus inputs"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a fault: commit the input above as a case in tests/fuzz-regressions/inputs/<target>/"
  exit 1
fi
echo "fuzzing: every target ran clean"
