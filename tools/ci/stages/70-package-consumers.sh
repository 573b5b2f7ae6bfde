#!/usr/bin/env bash
# Packaging: the project used the ways a consumer uses it.
#   build   install a static build (with the tools) and a shared build into
#           temporary prefixes; check the installed files, the version in
#           every place, SONAMEs and the shared libraries' exported symbols;
#           build examples/ against both prefixes with find_package, the
#           pkg-config one-liner, and examples/subproject as add_subdirectory
#           and as FetchContent from this checkout, with the packages that
#           only the programs, the audio component and the tests use hidden;
#           build examples/audio-decode (the audio component) against both
#           prefixes with find_package and with its pkg-config one-liner.
#   run     every consumer, and the installed demo, sends a recording to the
#           loopback test server, which verifies each request; each must
#           print exactly the answer the server recorded sending. The audio
#           consumers decode a WAV and an M4A and print what they made.
# Build dirs: build/ci-pkg* (the "release" preset); prefixes and scratch
# files in a temporary folder. Each prefix is given at install time only
# (cmake --install --prefix), so the package files must not depend on the
# configured one. The Python helpers are in tools/ci/package-consumers/.
set -euo pipefail

root=$(pwd)
jobs=${OMBREL_JOBS:-2}
python=/usr/bin/python3
helpers=$root/tools/ci/package-consumers
source tools/wait_for_line.sh
source tools/ci/configure_preset.sh
work=$(mktemp -d /tmp/ombrel-ci-pkg.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "70-package-consumers: $*" >&2; exit 1; }
step() { echo "--- $* ($(( $(date +%s) - t0 )) s)"; }
t0=$(date +%s)

quiet() {  # runs a command, showing its output only when it fails
  local log="$work/last.log"
  if ! "$@" >"$log" 2>&1; then cat "$log" >&2; fail "failed: $*"; fi
}

# ----------------------------------------------------------------- build ---

step "the README's snippets are the files CI builds"
"$python" "$helpers/readme_snippets.py" README.md || fail "README.md and examples/ differ"

static_prefix=$work/static
shared_prefix=$work/shared

step "static build with the tools, installed into a temporary prefix"
quiet configure_preset release build/ci-pkg -DCMAKE_CXX_FLAGS=-Werror -DOMBREL_DICTRA_BUILD_TOOLS=ON
quiet cmake --build build/ci-pkg -j "$jobs"
quiet cmake --install build/ci-pkg --prefix "$static_prefix"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/ci-pkg/CMakeCache.txt)
[ -n "$version" ] || fail "no project version in build/ci-pkg/CMakeCache.txt"
major=${version%%.*}

# The client's per-concept headers and the audio component's: every header
# of include/ombrel_dictra/.
audio_headers=$(cd include && find ombrel_dictra -maxdepth 1 -name '*.h' | sed 's|^|include/ombrel-dictra/|')
expected_static=$(LC_ALL=C sort <<EOF
bin/Dictratestdemo
bin/dictra
bin/dictra-local
include/ombrel-dictra/OmbrelDictraApi.h
include/ombrel-dictra/encrypt.h
include/ombrel-dictra/ombrel_dictra_export.h
include/ombrel-dictra/ombrel_dictra_version.h
$audio_headers
lib/cmake/OmbrelDictra/OmbrelDictraConfig.cmake
lib/cmake/OmbrelDictra/OmbrelDictraConfigVersion.cmake
lib/cmake/OmbrelDictra/OmbrelDictraTargets-release.cmake
lib/cmake/OmbrelDictra/OmbrelDictraTargets.cmake
lib/libombrel-dictra-audio.a
lib/libombrel-dictra-encrypt.a
lib/libombrel-dictra.a
lib/pkgconfig/ombrel-dictra-audio.pc
lib/pkgconfig/ombrel-dictra.pc
share/bash-completion/completions/dictra
share/doc/ombrel-dictra/LICENSE
share/man/man1/dictra.1
EOF
)
actual=$(cd "$static_prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected_static" ] || {
  diff <(echo "$expected_static") <(echo "$actual") >&2 || true
  fail "the static install holds other files than expected (- expected, + installed)"
}
"$python" "$helpers/readme_snippets.py" README.md --installed "$static_prefix" ||
  fail "README.md's install table leaves out an installed file"
grep -q "PACKAGE_VERSION \"$version\"" "$static_prefix/lib/cmake/OmbrelDictra/OmbrelDictraConfigVersion.cmake" ||
  fail "the package's version file does not carry $version"
IFS=. read -r v_major v_minor v_patch <<<"$version"
version_h=$static_prefix/include/ombrel-dictra/ombrel_dictra_version.h
for line in "#define OMBREL_DICTRA_VERSION_MAJOR $v_major" "#define OMBREL_DICTRA_VERSION_MINOR $v_minor" \
            "#define OMBREL_DICTRA_VERSION_PATCH $v_patch" "#define OMBREL_DICTRA_VERSION_STRING \"$version\""; do
  grep -qxF "$line" "$version_h" || fail "ombrel_dictra_version.h lacks: $line"
done
cmp -s LICENSE "$static_prefix/share/doc/ombrel-dictra/LICENSE" || fail "the installed LICENSE is not the project's"
[ "$("$static_prefix/bin/dictra-local" --version)" = "dictra-local $version" ] ||
  fail "dictra-local --version does not print $version"
"$static_prefix/bin/dictra-local" --help >/dev/null || fail "dictra-local --help failed"

step "every installed header compiles alone"
# OmbrelDictraApi.h and the headers of ombrel_dictra/ (one concept each for
# the client), as a program includes any one of them.
for header in $(cd "$static_prefix/include/ombrel-dictra" && find . -name '*.h' | sed 's|^\./||' | LC_ALL=C sort); do
  echo "#include \"$header\"" | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ \
    -I"$static_prefix/include/ombrel-dictra" - >"$work/last.log" 2>&1 ||
    { cat "$work/last.log" >&2; fail "$header does not compile on its own"; }
done

step "find_package: version compatibility"
mkdir -p "$work/version-check"
cat >"$work/version-check/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(VersionCheck LANGUAGES CXX)
find_package(OmbrelDictra $((major + 1)) QUIET)
if(OmbrelDictra_FOUND)
  message(FATAL_ERROR "major version $((major + 1)) accepted")
endif()
find_package(OmbrelDictra $major.0 REQUIRED)
if(NOT OmbrelDictra_VERSION STREQUAL "$version" OR NOT TARGET OmbrelDictra::client OR NOT TARGET OmbrelDictra::encrypt)
  message(FATAL_ERROR "version \${OmbrelDictra_VERSION} or targets missing")
endif()
# Components: audio is there (with its FFmpeg target for the static
# archive); one that does not exist is refused.
find_package(OmbrelDictra $major REQUIRED COMPONENTS client audio)
if(NOT TARGET OmbrelDictra::audio OR NOT TARGET PkgConfig::OMBREL_FFMPEG)
  message(FATAL_ERROR "COMPONENTS audio gave no OmbrelDictra::audio or no FFmpeg target")
endif()
find_package(OmbrelDictra $major QUIET COMPONENTS no-such-component)
if(OmbrelDictra_FOUND)
  message(FATAL_ERROR "an unknown component was accepted")
endif()
# The version header comes with the client target's include path.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES OmbrelDictra::client)
check_cxx_source_compiles("#include \"ombrel_dictra_version.h\"
static_assert(OMBREL_DICTRA_VERSION_MAJOR == $major, \"major version\");
int main() { return sizeof(OMBREL_DICTRA_VERSION_STRING) == 0; }" OMBREL_VERSION_HEADER_WORKS)
if(NOT OMBREL_VERSION_HEADER_WORKS)
  message(FATAL_ERROR "ombrel_dictra_version.h is not usable through OmbrelDictra::client")
endif()
EOF
quiet cmake -S "$work/version-check" -B "$work/version-check/build" -DCMAKE_PREFIX_PATH="$static_prefix"

step "find_package consumer (examples/) against the static install"
quiet cmake -S examples -B build/ci-pkg-example -DCMAKE_PREFIX_PATH="$static_prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build build/ci-pkg-example -j "$jobs"
[ "$(build/ci-pkg-example/dictra-example --version)" = "dictra-example (OmbrelDictra $version)" ] ||
  fail "dictra-example --version does not print $version"

step "find_package consumer of the audio component (examples/audio-decode) against the static install"
quiet cmake -S examples/audio-decode -B build/ci-pkg-audio -DCMAKE_PREFIX_PATH="$static_prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build build/ci-pkg-audio -j "$jobs"

step "pkg-config one-liner against the static install"
# The configured prefix (/usr/local) must appear nowhere: the .pc file finds
# its prefix from where it lies.
pc=$static_prefix/lib/pkgconfig/ombrel-dictra.pc
for pc_file in "$pc" "$static_prefix/lib/pkgconfig/ombrel-dictra-audio.pc"; do
  if grep -n "/usr/local\|$static_prefix" "$pc_file"; then fail "$(basename "$pc_file") names an absolute prefix"; fi
done
export PKG_CONFIG_PATH=$static_prefix/lib/pkgconfig
[ "$(pkg-config --modversion ombrel-dictra)" = "$version" ] || fail "ombrel-dictra.pc does not carry $version"
pc_include=$(pkg-config --cflags-only-I ombrel-dictra | tr ' ' '\n' | sed -n 's|^-I\(.*ombrel-dictra\)$|\1|p')
[ -n "$pc_include" ] && [ "$(realpath "$pc_include")" = "$(realpath "$static_prefix/include/ombrel-dictra")" ] ||
  fail "pkg-config's include dir '$pc_include' is not the prefix's"
# The command exactly as the README gives it (the snippet check above holds
# it equal to app.cpp's header).
one_liner=$("$python" "$helpers/readme_snippets.py" README.md --command examples/pkg-config/app.cpp) ||
  fail "no pkg-config command for examples/pkg-config/app.cpp in README.md"
mkdir -p "$work/pc"
( cd "$work/pc" && cp "$root/examples/pkg-config/app.cpp" . && eval "$one_liner" ) >"$work/last.log" 2>&1 ||
  { cat "$work/last.log" >&2; fail "the pkg-config one-liner did not build: $one_liner"; }
[ "$(pkg-config --modversion ombrel-dictra-audio)" = "$version" ] || fail "ombrel-dictra-audio.pc does not carry $version"
audio_one_liner=$("$python" "$helpers/readme_snippets.py" README.md --command examples/audio-decode/audio_decode.cpp) ||
  fail "no pkg-config command for examples/audio-decode/audio_decode.cpp in README.md"
( cd "$work/pc" && cp "$root/examples/audio-decode/audio_decode.cpp" . && eval "$audio_one_liner" ) >"$work/last.log" 2>&1 ||
  { cat "$work/last.log" >&2; fail "the audio pkg-config one-liner did not build: $audio_one_liner"; }
unset PKG_CONFIG_PATH

step "add_subdirectory and FetchContent consumers (examples/subproject), the programs' dependencies hidden"
# Embedded, the project needs only what its libraries and demo need: the
# packages that dictra, dictra-local, the audio component and the tests use
# are made unfindable (CLI11, nlohmann-json and GoogleTest for find_package;
# pocketsphinx, sphinxbase, sox and FFmpeg's libraries for pkg-config, whose
# other .pc files stay), and a REQUIRED search for any of them is then a
# configure error.
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
pc_without_tools=$work/pkgconfig-without-tools
mkdir -p "$pc_without_tools"
IFS=: read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_dirs[@]}"; do
  for pc_file in "$dir"/*.pc; do
    case $(basename "$pc_file") in
      pocketsphinx.pc | sphinxbase.pc | sox.pc | libavformat.pc | libavcodec.pc | libavutil.pc | libswresample.pc | '*.pc') ;;
      *) [ -e "$pc_without_tools/$(basename "$pc_file")" ] || ln -s "$pc_file" "$pc_without_tools/" ;;
    esac
  done
done
PKG_CONFIG_LIBDIR=$pc_without_tools pkg-config --exists pocketsphinx && fail "pocketsphinx is still visible to pkg-config"
rm -rf build/ci-pkg-sub build/ci-pkg-fetch  # no cache of an earlier run may have found them
quiet env PKG_CONFIG_LIBDIR="$pc_without_tools" PKG_CONFIG_PATH= cmake -S examples/subproject -B build/ci-pkg-sub \
  -DOMBREL_DICTRA_SOURCE_DIR="$root" -DCMAKE_CXX_FLAGS=-Werror "${hidden[@]}"
quiet cmake --build build/ci-pkg-sub -j "$jobs"
quiet env PKG_CONFIG_LIBDIR="$pc_without_tools" PKG_CONFIG_PATH= cmake -S examples/subproject -B build/ci-pkg-fetch \
  -DOMBREL_DICTRA_SOURCE_DIR="$root" -DUSE_FETCHCONTENT=ON -DCMAKE_CXX_FLAGS=-Werror "${hidden[@]}"
quiet cmake --build build/ci-pkg-fetch -j "$jobs" --target dictra-example

step "shared build: SONAMEs and exported symbols"
quiet configure_preset release build/ci-pkg-shared -DCMAKE_CXX_FLAGS=-Werror -DBUILD_SHARED_LIBS=ON \
  -DOMBREL_DICTRA_BUILD_TOOLS=OFF
quiet cmake --build build/ci-pkg-shared -j "$jobs"
quiet cmake --install build/ci-pkg-shared --prefix "$shared_prefix"

for lib in ombrel-dictra ombrel-dictra-encrypt ombrel-dictra-audio; do
  so=$shared_prefix/lib/lib$lib.so
  [ -f "$so.$version" ] && [ -L "$so.$major" ] && [ -L "$so" ] || fail "lib$lib.so.$version and its links missing"
  soname=$(readelf -d "$so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib.so has SONAME '$soname', not lib$lib.so.$major"
done

# Each shared library exports exactly the symbols of its list in tools/ci/
# (demangled, sorted): every public function of the headers, and no
# instantiation of the standard library, no internal function. The lists
# themselves hold nothing private, so that one updated in haste cannot
# let an internal name through.
for lib in ombrel-dictra ombrel-dictra-encrypt ombrel-dictra-audio; do
  list=tools/ci/exported-symbols-lib$lib.txt
  [ -f "$list" ] || fail "$list is missing"
  if grep -v '^#' "$list" | grep -E '::Impl\b|::State\b|internal::|detail::|^(typeinfo (name )?for |vtable for |[^(]* )?std::'; then
    fail "$list names the private symbols above"
  fi
  nm -D --defined-only "$shared_prefix/lib/lib$lib.so" | awk '{print $3}' | c++filt | LC_ALL=C sort >"$work/exported"
  if ! diff <(grep -v '^#' "$list") "$work/exported" >"$work/exported.diff"; then
    cat "$work/exported.diff" >&2
    fail "lib$lib.so does not export exactly the symbols of $list (< listed, > exported)"
  fi
done

quiet cmake -S examples -B build/ci-pkg-example-shared -DCMAKE_PREFIX_PATH="$shared_prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build build/ci-pkg-example-shared -j "$jobs"
readelf -d build/ci-pkg-example-shared/dictra-example | grep -q "NEEDED.*\[libombrel-dictra.so.$major\]" ||
  fail "the shared example does not load libombrel-dictra.so.$major"
quiet cmake -S examples/audio-decode -B build/ci-pkg-audio-shared -DCMAKE_PREFIX_PATH="$shared_prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
quiet cmake --build build/ci-pkg-audio-shared -j "$jobs"
readelf -d build/ci-pkg-audio-shared/audio-decode | grep -q "NEEDED.*\[libombrel-dictra-audio.so.$major\]" ||
  fail "the shared audio example does not load libombrel-dictra-audio.so.$major"

# ------------------------------------------------------------------- run ---

step "the audio consumers decode a WAV and an M4A, and refuse a video without sound"
mkdir -p "$work/audio"
"$python" "$helpers/make_wav.py" "$work/audio/tone.wav"
# The WAV is at a rate the service takes, so every frame becomes one sample.
wav_line=$("$python" -c 'import sys, wave
w = wave.open(sys.argv[1]); rate, frames = w.getframerate(), w.getnframes()
print("wav %d Hz %d ch, %d ms: %d samples at %d Hz" % (rate, w.getnchannels(), frames * 1000 // rate, frames, rate))' \
  "$work/audio/tone.wav")
quiet ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -ac 2 -c:a aac "$work/audio/memo.m4a"
quiet ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=160x120:rate=10:duration=1" -c:v mpeg4 "$work/audio/silent-film.mp4"
for consumer in build/ci-pkg-audio/audio-decode build/ci-pkg-audio-shared/audio-decode "$work/pc/audio-decode"; do
  out=$(timeout 30 "$consumer" "$work/audio/tone.wav") || fail "$consumer tone.wav exited $?"
  [ "$out" = "$wav_line" ] || fail "$consumer tone.wav printed '$out', not '$wav_line'"
  # 2 s at 16 kHz: 32000 samples, give or take an AAC frame at each end
  # (1024 samples at 44.1 kHz, 372 at 16 kHz).
  out=$(timeout 30 "$consumer" "$work/audio/memo.m4a") || fail "$consumer memo.m4a exited $?"
  [[ $out =~ ^"aac 44100 Hz 2 ch, 2000 ms: "([0-9]+)" samples at 16000 Hz"$ ]] &&
    [ $((BASH_REMATCH[1] - 32000)) -le 744 ] && [ $((32000 - BASH_REMATCH[1])) -le 744 ] ||
    fail "$consumer memo.m4a printed '$out'"
  status=0
  timeout 30 "$consumer" "$work/audio/silent-film.mp4" >"$work/audio.out" 2>"$work/audio.err" || status=$?
  [ "$status" -eq 3 ] && [ ! -s "$work/audio.out" ] &&
    [ "$(cat "$work/audio.err")" = "audio-decode: NotAudio: video without an audio track" ] ||
    fail "$consumer silent-film.mp4: exit $status, error '$(cat "$work/audio.err")'"
  echo "$consumer: decoded both, refused the video"
done

step "run every consumer against the loopback test server"
[ -f tests/support/loopback_server.py ] && [ -f tests/support/make_test_pki.sh ] ||
  fail "tests/support/loopback_server.py or make_test_pki.sh is missing"
quiet bash tests/support/make_test_pki.sh "$work/pki"

# A throwaway credential pair for this run only; never printed.
OMBREL_SECRET_ID=ci-pkg-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
OMBREL_SECRET_KEY=key-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export OMBREL_SECRET_ID OMBREL_SECRET_KEY

records=$work/records
"$python" tests/support/loopback_server.py --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
  --mode verify --record-dir "$records" --lifetime 120 >"$work/server.out" 2>"$work/server.err" </dev/null &
server_pid=$!
ready=$(wait_for_line "$work/server.out" '^listening on https://localhost:[0-9]+$' "$server_pid" 10) ||
  { cat "$work/server.err" >&2; fail "the test server did not start within 10 s"; }
port=${ready##*:}
export OMBREL_DICTRA_HOST=localhost:$port OMBREL_CA_BUNDLE=$work/pki/ca.pem

mkdir -p "$work/run"
"$python" "$helpers/make_wav.py" "$work/run/test.wav"
wav=$work/run/test.wav
wav_size=$(stat -c %s "$wav")
wav_sha1=$(sha1sum "$wav" | cut -d' ' -f1)

sent=0
# run_consumer NAME PREFIX_OF_OUTPUT COMMAND...: runs COMMAND in $work/run with
# a time limit; it must exit 0, send one request that the server accepted
# (right DataLen), and print PREFIX, the recorded answer and one line break.
run_consumer() {
  local name=$1 prefix=$2 status=0
  shift 2
  (cd "$work/run" && timeout 30 "$@") >"$work/$name.out" 2>"$work/$name.err" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/$name.out" "$work/$name.err" >&2; fail "$name exited $status"; }
  sent=$((sent + 1))
  "$python" "$helpers/check_answer.py" "$records" "$sent" "$work/$name.out" "$prefix" "$wav_size" ||
    fail "$name: the request or the printed answer is wrong"
  echo "$name: answer received and printed"
}

run_consumer installed-demo-static "" "$static_prefix/bin/Dictratestdemo"
run_consumer installed-demo-shared "" "$shared_prefix/bin/Dictratestdemo"
run_consumer find-package-static "" "$root/build/ci-pkg-example/dictra-example" "$wav"
run_consumer find-package-shared "" "$root/build/ci-pkg-example-shared/dictra-example" "$wav"
run_consumer pkg-config "sha1 $wav_sha1
" "$work/pc/app" "$wav"
run_consumer add-subdirectory "" "$root/build/ci-pkg-sub/dictra-example" "$wav"
run_consumer fetchcontent "" "$root/build/ci-pkg-fetch/dictra-example" "$wav"

# A failure reaches the consumer through the shared library too, and sends nothing.
# dictra-example reports it as one line naming the failure's kind on standard error.
status=0
(cd "$work/run" && timeout 30 "$root/build/ci-pkg-example-shared/dictra-example" missing.wav) \
  >"$work/missing.out" 2>"$work/missing.err" || status=$?
[ "$status" -eq 3 ] && [ ! -s "$work/missing.out" ] && [ "$(wc -l <"$work/missing.err")" -eq 1 ] &&
  grep -q '^dictra-example: FileError: ' "$work/missing.err" ||
  fail "missing file: exit $status, printed '$(cat "$work/missing.out")', error '$(cat "$work/missing.err")'"
[ "$(find "$records" -name 'request-*.json' | wc -l)" -eq "$sent" ] || fail "a request was sent for a missing file"

if grep -rlF -- "$OMBREL_SECRET_KEY" "$work"/*.out "$work"/*.err >/dev/null 2>&1; then
  fail "the secret key appeared in a consumer's output"
fi
step "all consumers passed"
