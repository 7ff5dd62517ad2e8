#!/usr/bin/env bash
# demo.sh BUILD_DIR: the main job, run on an already built tree.
# Starts CloudGameTQ8 with the sample configuration and a stream URL, lets
# it show its window for a few seconds (SDL's dummy video driver when there
# is no display), then asks it to quit as a window manager or launcher
# would (SIGTERM) and reports how it ended.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
program="$build/client/CloudGameTQ8"
seconds=${DEMO_SECONDS:-4}

if [ -z "${DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
  echo "demo: no display, using SDL's dummy video driver (the window is not visible)"
  export SDL_VIDEODRIVER=dummy
fi

# A sanitizer build (build-test) reports leaks inside system libraries.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp config/sample.conf "$work/sample.conf"
cd "$work"

# config, URL, packed ports, player flags, fullscreen, transport, password,
# user, bitrate (kB/s)
args=(sample.conf "vantor://127.0.0.1:47998" 2000057998 1 0 1 demo-password demo-user 1000)
echo "demo: $program ${args[*]/demo-password/<password>}"
"$program" "${args[@]}" > client.out 2>&1 &
pid=$!
sleep "$seconds"
echo "demo: asking the client to quit (SIGTERM) after ${seconds}s"
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?

echo "demo: client output:"
sed -e 's/\x1b\[[0-9;]*m//g' client.out | sed -e 's/^/  /'
log=$(find logs -name '*.log' | head -n 1)
echo "demo: log file $log ($(wc -l < "$log") lines)"
if [ "$status" -eq 0 ]; then
  echo "demo: CloudGameTQ8 ended cleanly (exit status 0)"
else
  echo "demo: CloudGameTQ8 ended with exit status $status"
  exit "$status"
fi
