#!/usr/bin/env bash
# The whole demo in one command, on a machine with no network account:
#
#   tools/run-demo.sh        (as root, from the project's root, on Debian 12)
#
# It installs the packages (tools/ci/install-deps.sh), builds Dictratestdemo
# and dictra-local in build/demo, speaks a short English sentence into an
# 8 kHz test.wav with flite and sox (unless test.wav is already there), starts
# dictra-local on a free loopback port with throwaway credentials, runs
# Dictratestdemo in the current directory against it over verified HTTPS,
# shows the answer, stops the service and exits with the demo's status.
#
# The demo's answer goes to standard output, the script's notes to standard
# error. The credentials are random, live only in this script's environment
# and are never printed.
#
# Options (for developers and the tests):
#   --skip-install       do not install packages
#   --build-dir DIR      build here (default: build/demo under the project)
#   --service PATH       use this dictra-local instead of building
#   --demo PATH          use this Dictratestdemo instead of building
#   --workdir DIR        where test.wav is and the demo runs (default: .)
#   --version            print the project's version
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tools/wait_for_line.sh"
build_dir="$root/build/demo"
workdir=.
service=""
demo=""
install=1
sentence="good morning, how are you today?"

note() { printf '==> %s\n' "$*" >&2; }
die() { printf 'run-demo: %s\n' "$*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --skip-install) install=0 ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift ;;
    --service) service=${2:?--service needs a path}; shift ;;
    --demo) demo=${2:?--demo needs a path}; shift ;;
    --workdir) workdir=${2:?--workdir needs a directory}; shift ;;
    --version)
      sed -n 's/^project(OmbrelDictra VERSION \([0-9.]*\).*/run-demo (OmbrelDictra) \1/p' "$root/CMakeLists.txt"
      exit 0 ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift
done
workdir=$(cd "$workdir" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dictra-demo.XXXXXX")
service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a step with its output in a log; shows the log's end when it fails.
quietly() {
  local log=$1; shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $* (full log: $log)"
  fi
}

# 1. Packages.
if [ "$install" = 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    die "run as root to install the packages, or pass --skip-install if they are installed"
  fi
  note "installing packages with apt-get (tools/ci/install-deps.sh)"
  mkdir -p "$build_dir"
  quietly "$build_dir/install-deps.log" bash "$root/tools/ci/install-deps.sh"
fi

# 2. Build what the demo needs.
if [ -z "$service" ] || [ -z "$demo" ]; then
  note "building Dictratestdemo and dictra-local in $build_dir"
  mkdir -p "$build_dir"
  # The presets use Ninja; a tree that an older checkout made with Makefiles is configured afresh.
  fresh=$([ ! -f "$build_dir/CMakeCache.txt" ] || grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build_dir/CMakeCache.txt" ||
    echo --fresh)
  quietly "$build_dir/configure.log" cmake -S "$root" --preset release -B "$build_dir" $fresh -DOMBREL_DICTRA_BUILD_TOOLS=ON
  quietly "$build_dir/build.log" cmake --build "$build_dir" -j "$(nproc)" --target Dictratestdemo dictra-local
  service=${service:-$build_dir/dictra-local/dictra-local}
  demo=${demo:-$build_dir/Dictratestdemo/Dictratestdemo}
fi
[ -x "$service" ] || die "no dictra-local at $service"
[ -x "$demo" ] || die "no Dictratestdemo at $demo"

# 3. The recording.
if [ -e "$workdir/test.wav" ]; then
  note "using the existing $workdir/test.wav"
else
  note "speaking \"$sentence\" into $workdir/test.wav (8 kHz, mono, 16-bit)"
  quietly "$tmp/flite.log" flite -voice slt -t "$sentence" -o "$tmp/speech.wav"
  # -R: the same dither on every run, so the same test.wav and the same answer.
  quietly "$tmp/sox.log" sox -R "$tmp/speech.wav" -r 8000 -c 1 -b 16 "$tmp/test.wav"
  mv "$tmp/test.wav" "$workdir/test.wav"
fi

# 4. Throwaway credentials, in the environment only.
random_text() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
OMBREL_SECRET_ID="AKID$(random_text 12)"
OMBREL_SECRET_KEY="$(random_text 20)"
export OMBREL_SECRET_ID OMBREL_SECRET_KEY

# 5. The service, on a free loopback port.
note "starting dictra-local"
state_dir="$tmp/state"
"$service" --listen 127.0.0.1:0 --state-dir "$state_dir" >"$tmp/ready" 2>"$tmp/service.log" &
service_pid=$!
# Loading the model takes most of the start-up.
if ! ready=$(wait_for_line "$tmp/ready" '^listening on ' "$service_pid" 120); then
  cat "$tmp/service.log" >&2
  if kill -0 "$service_pid" 2>/dev/null; then die "dictra-local was not ready within 120 s"; fi
  die "dictra-local did not start"
fi
note "$ready"
port=$(printf '%s\n' "$ready" | sed -n 's|^listening on https://localhost:\([0-9]*\) ca=.*$|\1|p')
ca=$(printf '%s\n' "$ready" | sed -n 's|^listening on https://localhost:[0-9]* ca=\(.*\)$|\1|p')
[ -n "$port" ] && [ -n "$ca" ] || die "cannot read the port and CA from: $ready"

# 6. The demo, in the working directory, against the service.
note "running Dictratestdemo in $workdir (OMBREL_DICTRA_HOST=localhost:$port)"
set +e
(cd "$workdir" && OMBREL_DICTRA_HOST="localhost:$port" OMBREL_CA_BUNDLE="$ca" "$demo")
status=$?
set -e
unset OMBREL_SECRET_ID OMBREL_SECRET_KEY
# The service logs a request after answering it: stopped first (it finishes
# what it has in hand), its log is complete.
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
sed 's/^/    service: /' "$tmp/service.log" >&2
note "Dictratestdemo exited with status $status"
exit "$status"
