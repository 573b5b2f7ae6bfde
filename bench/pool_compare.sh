#!/usr/bin/env bash
# OmbrelDictraPool with C connections against T threads with a client each,
# side by side: N submissions of one 160 KB recording to the keep-alive nginx
# sink (bench/nginx/sink.conf.in) on loopback, the two programs alternating
# (A B B A ...), each one's median wall time and the ratio of the medians;
# then the pool's threads and memory with many submissions pending.
#
#   bash bench/pool_compare.sh [--runs R] [--count N] [--parallel C] [--pending P] [--build DIR]
#
# Defaults: 7 runs of each, N=1000, C=T=16, P=10000, DIR=build/bench. Needs
# nginx (Debian package nginx-light) and openssl; the credentials are
# throwaway ones (the sink checks nothing).
set -euo pipefail

runs=7 count=1000 parallel=16 pending=10000 build=build/bench
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --pending) pending=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--runs R] [--count N] [--parallel C] [--pending P] [--build DIR]" >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(cd "$build/bench" && pwd)/pool_compare
[ -x "$program" ] || { echo "no $program: cmake --build $build --target pool_compare" >&2; exit 2; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/tests/support/make_test_pki.sh" "$work/pki"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
sed -e "s|@USER@|$user|" -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$port|" \
  -e "s|@CERT@|$work/pki/server.pem|" -e "s|@KEY@|$work/pki/server.key|" \
  "$root/bench/nginx/sink.conf.in" >"$work/nginx/sink.conf"
nginx -p "$work/nginx" -c "$work/nginx/sink.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

head -c 160044 /dev/urandom >"$work/test.wav"
export OMBREL_SECRET_ID=AKIDpoolbench0001 OMBREL_SECRET_KEY=pool-bench-throwaway-key
export OMBREL_DICTRA_HOST=localhost:$port OMBREL_CA_BUNDLE=$work/pki/ca.pem

pool=("$program" pool --connections "$parallel" --count "$count" "$work/test.wav")
threads=("$program" threads --threads "$parallel" --count "$count" "$work/test.wav")
seconds() {  # runs "$@", prints its wall seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  python3 -c "print('%.4f' % ($end - $start))"
}
"${pool[@]}" && "${threads[@]}"  # warm-up, and both must succeed
a=() b=()
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then
    a+=("$(seconds "${pool[@]}")"); b+=("$(seconds "${threads[@]}")")
  else
    b+=("$(seconds "${threads[@]}")"); a+=("$(seconds "${pool[@]}")")
  fi
done
python3 - "$count" "$parallel" "${a[*]}" "${b[*]}" <<'PY'
import statistics, sys
count, parallel = sys.argv[1], sys.argv[2]
a = [float(x) for x in sys.argv[3].split()]
b = [float(x) for x in sys.argv[4].split()]
ma, mb = statistics.median(a), statistics.median(b)
print("%s x 160 KB, %s connections / threads, %d runs each, alternating" % (count, parallel, len(a)))
print("  pool    median %.3f s  (min %.3f, max %.3f)" % (ma, min(a), max(a)))
print("  threads median %.3f s  (min %.3f, max %.3f)" % (mb, min(b), max(b)))
print("  pool / threads = %.3f" % (ma / mb))
PY
"$program" pending --connections "$parallel" --count "$pending" "$work/test.wav"
