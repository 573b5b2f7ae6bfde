# Sourced by the sanitizer stages. Sanitizers write their reports under a
# folder of the stage's own (log_path), so that a report from a child process
# whose exit status a test ignores still fails the stage.

# sanitizer_reports_fail KIND DIR: prints every report in DIR and returns 1,
# or returns 0 when DIR is empty.
sanitizer_reports_fail() {
  local kind=$1 dir=$2
  [ -z "$(ls -A "$dir")" ] && return 0
  echo "$kind reports:"
  for f in "$dir"/*; do
    echo "--- $(basename "$f")"
    cat "$f"
  done
  return 1
}
