#!/usr/bin/env bash
# The Debian packages, made and used as an operator would: built by the one
# command the README gives (tools/build-deb.sh, into build/deb), checked by
# lintian (an error fails; every warning must be one the README lists) and
# for their layout, installed with apt-get on this machine, then used from
# the installed paths:
#   - systemd-analyze verify on the installed unit;
#   - dictra-local started with the unit's own ExecStart= command line and
#     its environment file's variables (read by unit_tool.py as systemd
#     reads them; CI has no systemd), as an unprivileged user with the
#     unit's umask, under strace: the trace must hold nothing the unit's
#     sandbox would refuse (system calls, socket families, files written or
#     read outside what it leaves);
#   - Dictratestdemo, dictra, and consumers built against /usr
#     (find_package, the audio component, the README's pkg-config line),
#     each getting the spoken sentence back from that service;
#   - the service stopped by SIGTERM exits 0.
# Then the packages are purged (apt-get remove --purge), also when a step
# fails, so that later stages and the next run find the machine as it was.
# Runs as root (apt-get). Packages of an earlier run that ended before its
# cleanup are purged first.
set -euo pipefail

root=$(pwd)
python=/usr/bin/python3
helpers=$root/tools/ci/debian-package
source tools/wait_for_line.sh
export OMBREL_JOBS=${OMBREL_JOBS:-2}

fail() { echo "75-debian-package: $*" >&2; exit 1; }
step() { echo "--- $* ($(( $(date +%s) - t0 )) s)"; }
t0=$(date +%s)
[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and removes the packages with apt-get"

packages=(ombrel-dictra ombrel-dictra-dev)
export DEBIAN_FRONTEND=noninteractive
purge_packages() {
  local installed=()
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qv '^not-installed$'; then installed+=("$p"); fi
  done
  [ ${#installed[@]} -eq 0 ] || apt-get remove --purge -y -q "${installed[@]}" >"$work/remove.log" 2>&1
}

work=$(mktemp -d /tmp/ombrel-ci-deb.XXXXXX)
# The service's %S, where systemd has /var/lib; not under /tmp, which the
# unit's private /tmp would let it write anyway (the trace check could not
# tell its state directory from that).
state_root=$(mktemp -d /var/lib/ombrel-ci-deb.XXXXXX)
chmod 755 "$state_root"
service_pid=  # strace's, which ignores signals while it runs the service (-o FILE PROG)
service_child() { ps -o pid= --ppid "$service_pid" | tr -d ' '; }
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -KILL $(service_child) 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  purge_packages || cat "$work/remove.log" >&2
  rm -rf "$work" "$state_root"
}
trap cleanup EXIT

quiet() {  # runs a command, showing its output only when it fails
  local log="$work/last.log"
  if ! "$@" >"$log" 2>&1; then cat "$log" >&2; fail "failed: $*"; fi
}

# ----------------------------------------------------------------- build ---

step "build the packages (tools/build-deb.sh)"
DEB_CXXFLAGS_APPEND=-Werror DEB_CFLAGS_APPEND=-Werror bash tools/build-deb.sh >"$work/debs" 2>"$work/build.err" ||
  { cat "$work/build.err" >&2; fail "tools/build-deb.sh failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/deb/CMakeCache.txt)
major=${version%%.*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
runtime_deb=build/deb/ombrel-dictra_${version}-1_${arch}.deb
dev_deb=build/deb/ombrel-dictra-dev_${version}-1_${arch}.deb
[ "$(sort "$work/debs")" = "$(printf '%s\n' "$root/$dev_deb" "$root/$runtime_deb")" ] ||
  fail "tools/build-deb.sh made $(tr '\n' ' ' <"$work/debs"), not $runtime_deb and $dev_deb"

step "lintian"
status=0
lintian --info "$runtime_deb" "$dev_deb" >"$work/lintian.out" 2>"$work/lintian.err" || status=$?
grep -v '^N:' "$work/lintian.out" || true
[ "$status" -eq 0 ] && ! grep -q '^E:' "$work/lintian.out" || fail "lintian found errors (exit $status)"
# A warning kept is a deliberate one: README.md names each (`tag`) in its
# "Installing" section.
installing=$(sed -n '/^## Installing/,/^## /p' README.md)
for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.out" | sort -u); do
  grep -qF "\`$tag\`" <<<"$installing" || fail "lintian warns $tag, which README.md's Installing section does not list"
done

# Paths of the Debian layout the packages may use: the programs, the
# multiarch library directory (libraries, CMake package, pkg-config), the
# headers' own directory, each package's doc directory, compressed manual
# pages, the completion, the unit and the environment file.
layout="^/(usr/bin/(Dictratestdemo|dictra|dictra-local)\
|usr/lib/$multiarch/(libombrel-dictra(-encrypt|-audio)?\.so(\.$major|\.$version)?|cmake/OmbrelDictra/[A-Za-z-]+\.cmake|pkgconfig/ombrel-dictra(-audio)?\.pc)\
|usr/include/ombrel-dictra/([A-Za-z_]+\.h|ombrel_dictra/[a-z_]+\.h)\
|usr/share/doc/ombrel-dictra(-dev)?/(copyright|changelog\.Debian\.gz|LICENSE)\
|usr/share/man/man1/(Dictratestdemo|dictra|dictra-local)\.1\.gz\
|usr/share/bash-completion/completions/dictra\
|lib/systemd/system/dictra-local\.service\
|etc/default/dictra-local)$"
check_layout() {  # NAME, then the package's paths on stdin (directories are allowed when they lead to a file)
  local name=$1 files
  files=$(cat)
  local outside
  outside=$(while read -r path; do
    grep -qE "$layout" <<<"$path" || grep -qF "$path/" <<<"$files" || echo "$path"
  done <<<"$files")
  [ -z "$outside" ] || fail "$name holds paths outside the Debian layout: $(echo $outside)"
}
step "package contents: the Debian layout, the libraries split by SONAME"
for deb in "$runtime_deb" "$dev_deb"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||' | grep . | check_layout "$deb"
done
runtime_files=$(dpkg-deb -c "$runtime_deb")
dev_files=$(dpkg-deb -c "$dev_deb")
for lib in ombrel-dictra ombrel-dictra-encrypt ombrel-dictra-audio; do
  so=usr/lib/$multiarch/lib$lib.so
  grep -q " \./$so\.$version$" <<<"$runtime_files" && grep -q " \./$so\.$major -> lib$lib\.so\.$version$" <<<"$runtime_files" ||
    fail "$runtime_deb lacks lib$lib.so.$version or its link lib$lib.so.$major"
  grep -q " \./$so -> lib$lib\.so\.$major$" <<<"$dev_files" || fail "$dev_deb lacks the link lib$lib.so"
done
if grep -E '\.a$|/include/' <<<"$runtime_files"; then fail "$runtime_deb holds development files"; fi

# ---------------------------------------------------------------- install ---

step "apt-get install ./$runtime_deb ./$dev_deb"
purge_packages || { cat "$work/remove.log" >&2; fail "could not purge the packages an earlier run left"; }
quiet apt-get install -y -q "./$runtime_deb" "./$dev_deb"
{ dpkg -L ombrel-dictra; dpkg -L ombrel-dictra-dev; } | grep -vx '/\.' | check_layout "dpkg -L"
[ "$(dpkg-query -W -f='${Conffiles}' ombrel-dictra | awk 'NF {print $1}')" = /etc/default/dictra-local ] ||
  fail "/etc/default/dictra-local is not ombrel-dictra's one conffile"
[ "$(stat -c '%a %U' /etc/default/dictra-local)" = "600 root" ] || fail "/etc/default/dictra-local is not root's, mode 600"
for program in /usr/bin/dictra /usr/bin/dictra-local /usr/bin/Dictratestdemo; do
  if readelf -d "$program" | grep -E 'RPATH|RUNPATH'; then fail "$program has a search path of its own"; fi
  if ldd "$program" | grep 'not found'; then fail "$program misses libraries"; fi
  # Each of our libraries it loads is the installed one (ld.so's cache
  # names /lib/..., which is /usr/lib/... on Debian 12).
  loaded=$(ldd "$program" | sed -n "s|^\s*\(libombrel-dictra[a-z-]*\.so\.$major\) => \([^ ]*\) .*|\1 \2|p")
  [ -n "$loaded" ] || fail "$program loads none of the project's libraries"
  while read -r name path; do
    [ "$(realpath "$path")" = "/usr/lib/$multiarch/${name%.$major}.$version" ] ||
      fail "$program loads $name from $path, not the installed one"
  done <<<"$loaded"
done
[ "$(dictra-local --version)" = "dictra-local $version" ] || fail "dictra-local --version is not $version"
for page in dictra dictra-local Dictratestdemo; do
  man -w "$page" >/dev/null 2>&1 || fail "man $page finds no page"
done
# The page is made on the build machine: its core count must not be in it.
if zgrep -q -E 'here [0-9]+ cores' "$(man -w dictra-local)"; then
  fail "dictra-local's manual page states the build machine's core count"
fi
bash -c 'source /usr/share/bash-completion/completions/dictra && complete -p dictra' >/dev/null ||
  fail "the installed bash completion does not define dictra's"

unit=/lib/systemd/system/dictra-local.service
step "systemd-analyze verify $unit"
quiet systemd-analyze verify "$unit"

# ------------------------------------------------- the service, as the unit starts it ---

step "dictra-local from the unit's ExecStart= and a filled-in copy of /etc/default/dictra-local"
# A throwaway credential pair for this run only; never printed.
secret_id=ci-deb-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
secret_key=key-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# What an operator does to the installed file: the pair uncommented and set;
# here also a free port. (Builtins only: the key goes on no command line,
# not even this stage's.)
secret_is_there() {  # FILE...: exit 0 if the key is in one of them, naming it
  grep -lF -f <(printf '%s\n' "$secret_key") "$@"
}
set_lines=
umask 077
while IFS= read -r line; do
  case $line in
    '#OMBREL_SECRET_ID='*) line="OMBREL_SECRET_ID=$secret_id" set_lines+=i ;;
    '#OMBREL_SECRET_KEY='*) line="OMBREL_SECRET_KEY=$secret_key" set_lines+=k ;;
    'DICTRA_LOCAL_LISTEN='*) line=DICTRA_LOCAL_LISTEN=127.0.0.1:0 set_lines+=l ;;
  esac
  printf '%s\n' "$line"
done </etc/default/dictra-local >"$work/dictra-local.env"
umask 022
[ "$set_lines" = ikl ] ||
  fail "/etc/default/dictra-local lacks one of #OMBREL_SECRET_ID=, #OMBREL_SECRET_KEY=, DICTRA_LOCAL_LISTEN= (in that order)"
# The state directory as systemd makes it for DynamicUser= (here the nobody
# user stands in for the dynamic one): %S/dictra-local, the user's, 0700.
mkdir "$state_root/dictra-local"
chown nobody:nogroup "$state_root/dictra-local"
chmod 700 "$state_root/dictra-local"
(umask 077 && "$python" "$helpers/unit_tool.py" exec-start "$unit" "$work/dictra-local.env" "$state_root" "$work")
mapfile -d '' -t argv <"$work/argv"
mapfile -d '' -t environ <"$work/environ"
[ "${argv[0]}" = /usr/bin/dictra-local ] || fail "ExecStart= runs ${argv[0]}, not /usr/bin/dictra-local"
if secret_is_there "$work/argv" >/dev/null; then fail "the secret key is on dictra-local's command line"; fi
umask_value=$(sed -n 's/^UMask=//p' "$unit")
[ -n "$umask_value" ] || fail "the unit sets no UMask="
service_out=$work/service.out
# Its environment is what systemd would give it, set with export so that no
# value is on a command line.
(
  cd /
  umask "$umask_value"
  while read -r name; do unset "$name"; done < <(compgen -e)
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ STATE_DIRECTORY="$state_root/dictra-local"
  for assignment in "${environ[@]}"; do export "$assignment"; done
  exec /usr/bin/strace -f -qq -o "$work/trace" \
    /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all -- "${argv[@]}"
) >"$service_out" 2>"$work/service.err" </dev/null &
service_pid=$!
ready=$(wait_for_line "$service_out" '^listening on https://localhost:[0-9]+ ca=' "$service_pid" 120) ||
  { cat "$service_out" "$work/service.err" >&2; fail "dictra-local did not say it listens within 120 s"; }
port=$(sed 's|^listening on https://localhost:\([0-9]*\) .*|\1|' <<<"$ready")
ca=${ready##* ca=}
[ "$(realpath "$ca")" = "$(realpath "$state_root/dictra-local/ca.pem")" ] || fail "the CA is $ca, not in the state directory"
# Clients get a copy of the CA that they can read (the state directory is
# the service's alone), as the README says.
install -m 644 "$ca" "$work/dictra-local-ca.pem"
export OMBREL_SECRET_ID=$secret_id OMBREL_SECRET_KEY=$secret_key
export OMBREL_DICTRA_HOST=localhost:$port OMBREL_CA_BUNDLE=$work/dictra-local-ca.pem

# ------------------------------------------------------- clients from /usr ---

sentence="good morning how are you today"
mkdir -p "$work/run"
quiet flite -voice slt -t "good morning, how are you today?" -o "$work/speech.wav"
quiet sox -R "$work/speech.wav" -r 8000 -c 1 -b 16 "$work/run/test.wav"
# (At 8 kHz, as the demo's: the 16 kHz model hears this voice less well.)
quiet sox -R "$work/speech.wav" -r 8000 -c 1 "$work/run/morning.flac"

answer_text() {  # FILE: the "result" of the one JSON answer in it
  "$python" -c 'import json, sys; print(json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])["result"])' "$1"
}
run_client() {  # NAME COMMAND...: in $work/run, bounded; it must exit 0 with the sentence as the answer's result
  local name=$1 status=0
  shift
  (cd "$work/run" && timeout 60 "$@") >"$work/$name.out" 2>"$work/$name.err" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/$name.out" "$work/$name.err" >&2; fail "$name exited $status"; }
  local text
  text=$(answer_text "$work/$name.out") || { cat "$work/$name.out" >&2; fail "$name printed no JSON answer"; }
  [ "$text" = "$sentence" ] || fail "$name: the service recognised '$text', not '$sentence'"
  echo "$name: \"$text\""
}

step "Dictratestdemo from /usr/bin"
run_client demo /usr/bin/Dictratestdemo

step "dictra from /usr/bin on a FLAC recording"
(cd "$work/run" && timeout 60 /usr/bin/dictra transcribe --format txt morning.flac) >"$work/dictra.out" 2>"$work/dictra.err" ||
  { cat "$work/dictra.out" "$work/dictra.err" >&2; fail "dictra failed"; }
[ "$(cat "$work/dictra.out")" = "morning.flac	$sentence" ] || fail "dictra printed '$(cat "$work/dictra.out")'"
echo "dictra: $(cat "$work/dictra.out")"

step "consumers built against /usr: find_package, COMPONENTS audio, the README's pkg-config line"
# Nothing points CMake or pkg-config anywhere: the installed package is found
# where Debian puts it.
unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
quiet cmake -S examples -B "$work/example" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
grep -qx "OmbrelDictra_DIR:PATH=/usr/lib/$multiarch/cmake/OmbrelDictra" "$work/example/CMakeCache.txt" ||
  fail "find_package(OmbrelDictra) did not find the installed package in /usr/lib/$multiarch/cmake"
quiet cmake --build "$work/example" -j "$OMBREL_JOBS"
readelf -d "$work/example/dictra-example" | grep -q "NEEDED.*\[libombrel-dictra.so.$major\]" ||
  fail "dictra-example does not load libombrel-dictra.so.$major"
run_client find-package "$work/example/dictra-example" test.wav

quiet cmake -S examples/audio-decode -B "$work/audio" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build "$work/audio" -j "$OMBREL_JOBS"
out=$(timeout 30 "$work/audio/audio-decode" "$work/run/morning.flac") || fail "audio-decode morning.flac exited $?"
[[ $out =~ ^"flac 8000 Hz 1 ch, "[0-9]+" ms: "[0-9]+" samples at 8000 Hz"$ ]] || fail "audio-decode printed '$out'"
echo "audio-decode: $out"

[ "$(pkg-config --modversion ombrel-dictra)" = "$version" ] || fail "pkg-config does not find ombrel-dictra $version"
# (The .pc file finds its prefix from its own place: ${pcfiledir}/../../..)
[ "$(realpath "$(pkg-config --variable=libdir ombrel-dictra)")" = "/usr/lib/$multiarch" ] ||
  fail "ombrel-dictra.pc's libdir is $(pkg-config --variable=libdir ombrel-dictra)"
one_liner=$("$python" tools/ci/package-consumers/readme_snippets.py README.md --command examples/pkg-config/app.cpp) ||
  fail "no pkg-config command for examples/pkg-config/app.cpp in README.md"
mkdir -p "$work/pc"
cp examples/pkg-config/app.cpp "$work/pc/"
(cd "$work/pc" && eval "$one_liner") >"$work/last.log" 2>&1 ||
  { cat "$work/last.log" >&2; fail "the README's pkg-config line did not build against /usr: $one_liner"; }
run_client pkg-config "$work/pc/app" test.wav

# ------------------------------------------------------------------ stop ---

step "SIGTERM: the service exits 0; its trace against the unit's sandbox"
service=$(service_child)
[ -n "$service" ] && [ "$(readlink "/proc/$service/exe")" = /usr/bin/dictra-local ] ||
  fail "cannot find dictra-local under strace"
[ "$(stat -c %U "/proc/$service")" = nobody ] || fail "dictra-local does not run as the unprivileged user"
kill -TERM "$service"
status=0
wait "$service_pid" || status=$?
service_pid=
[ "$status" -eq 0 ] || { cat "$work/service.err" >&2; fail "dictra-local exited $status after SIGTERM"; }
"$python" "$helpers/unit_tool.py" check-trace "$unit" "$work/trace" /usr/bin/dictra-local "$state_root/dictra-local" ||
  fail "the unit's sandbox would refuse what dictra-local did (above)"
if secret_is_there "$work"/*.out "$work"/*.err; then fail "the secret key appeared in the output of the files above"; fi

step "apt-get remove --purge"
purge_packages || { cat "$work/remove.log" >&2; fail "apt-get remove --purge failed"; }
for path in /usr/bin/dictra-local "/usr/lib/$multiarch/libombrel-dictra.so.$major" "$unit" /etc/default/dictra-local \
            /usr/include/ombrel-dictra; do
  [ ! -e "$path" ] || fail "$path is still there after the purge"
done
step "the packages were built, installed, used and removed"
