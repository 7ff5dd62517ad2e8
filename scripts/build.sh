#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configure (once) and build with Ninja, on
# CG_BUILD_JOBS compiles at once when it is set (every core otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" ${CG_BUILD_JOBS:+-j "$CG_BUILD_JOBS"}
