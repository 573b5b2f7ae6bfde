# Sourced by the CI stages and tools/run-demo.sh, which start a server in the
# background and must wait until it announces that it accepts connections.

# wait_for_line FILE PATTERN PID SECONDS: waits until FILE holds a line that
# matches the extended regular expression PATTERN and prints the first such
# line. Returns 1, printing nothing, when process PID ends first or SECONDS
# pass. A line written just before PID ends still counts.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 seconds=$4 line alive
  local deadline=$((SECONDS + seconds))
  while :; do
    alive=0
    kill -0 "$pid" 2>/dev/null && alive=1
    line=$(grep -m 1 -E -- "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    [ "$alive" -eq 1 ] && [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
