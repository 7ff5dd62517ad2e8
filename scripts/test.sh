#!/usr/bin/env bash
# Installs what is missing, builds everything with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCG_SANITIZE=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON

# Window tests need a display: start a private virtual one when there is none.
if [ -z "${DISPLAY:-}" ]; then
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!"; wait)
  read -r _ xvfb_pid <&3
  read -r display_no <&3
  export DISPLAY=":$display_no"
  trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
fi

# Thread and queue objects once more under ThreadSanitizer.
bash scripts/tsan.sh

# Every fuzz target over its corpus once: inputs that once failed stay fixed.
bash scripts/fuzz.sh

# Every suite; its summary closes the run.
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
