#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the tools and the CI
# stages need. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config git ca-certificates
  libssl-dev openssl libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  clang-14 clang-format-14 libfuzzer-14-dev libclang-rt-14-dev valgrind
  nlohmann-json3-dev libcli11-dev
  libpocketsphinx-dev pocketsphinx-en-us libsox-dev libsox-fmt-mp3
  flite sox espeak-ng libwebrtc-audio-processing-dev
  time nginx-light
  libsndfile1-dev libsoxr-dev help2man man-db
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  python3-srt python3-webvtt libunistring-dev
  pybind11-dev python3-pybind11 python3-dev python3-pytest python3-pip python3-venv python3-wheel python3-mypy
  lintian systemd strace dpkg-dev
  prometheus-cpp-dev libsystemd-dev python3-prometheus-client
  wrk
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get installs the build's packages)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${packages[@]}"
