#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the programs and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git mold clang-format-14
  # streaming client
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
  libsdl2-dev libsdl2-image-dev libsdl2-ttf-dev fonts-freefont-ttf
  # overlay texts are Chinese: a CJK font found through fontconfig
  libfontconfig-dev fonts-wqy-microhei
  # the Reed-Solomon code's vector multiply (the build falls back to a portable loop without it)
  libisal-dev
  libopus-dev libenet-dev libevent-dev libgoogle-glog-dev libcurl4-openssl-dev libdbus-1-dev
  # the host-side input poster (XTest)
  libx11-dev libxtst-dev
  # the tests' screen grabs through shared memory (MIT-SHM)
  libxext-dev
  # updater
  qtbase5-dev qtbase5-dev-tools libspdlog-dev libfmt-dev xdg-utils
  # tests and benchmarks: real peers and a virtual display
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg openssl coreutils python3 python3-enet xvfb xauth libgl1-mesa-dri xdotool
  # the loaded test runs (scripts/stress.sh) and their figures
  stress-ng time
  libjerasure-dev
  # a private bus for the sleep/wake watcher, interfaces in a private network namespace
  dbus-daemon iproute2
  # proxies the proxy connector is tested through
  tinyproxy microsocks dante-server
  # fuzz targets: clang and its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
