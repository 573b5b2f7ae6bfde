#!/usr/bin/env bash
# Builds the Debian packages of the project, ombrel-dictra and
# ombrel-dictra-dev (cmake/Packaging.cmake), into build/deb:
#
#   bash tools/build-deb.sh
#   sudo apt-get install ./build/deb/ombrel-dictra_*.deb ./build/deb/ombrel-dictra-dev_*.deb
#
# A Release build with shared libraries (each with its SONAME, the .so link
# in -dev) for the /usr prefix, so that libraries go to the multiarch
# directory, with Debian's compiler and linker flags (dpkg-buildflags, all
# hardening on; DEB_CXXFLAGS_APPEND=-Werror and the like add to them) and
# without RPATHs. It prints the paths of the packages it made, one a line.
# Needs the build's Debian packages (tools/ci/install-deps.sh) and dpkg-dev.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/deb
jobs=${OMBREL_JOBS:-$(nproc)}

if [ "${1:-}" = --help ]; then
  sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 0
fi

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
mkdir -p "$build"
fresh=()
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake -S "$root" -B "$build" -G Ninja "${fresh[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DOMBREL_DICTRA_BUILD_TESTS=OFF -DOMBREL_DICTRA_BUILD_PYTHON=OFF \
  "-DCMAKE_C_FLAGS=$CPPFLAGS $CFLAGS" "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log" >&2; exit 1; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log" >&2; exit 1; }
ls "$build"/*.deb
