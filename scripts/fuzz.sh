#!/usr/bin/env bash
# fuzz.sh [BUILD_DIR]: builds the libFuzzer targets with clang and replays
# each target's corpus (fuzz/corpus/<target>) once. Fails when a target
# crashes, leaks or breaks one of its checks.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCG_BUILD_FUZZERS=ON -DCG_BUILD_TESTS=OFF -DCG_BUILD_UPDATER=ON \
  -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$dir" --target fuzzers

failed=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  log="$dir/fuzz/$target.replay.log"
  # -runs=0 runs every file of the folder once and stops
  if "$dir/fuzz/$target" "$corpus" -runs=0 >"$log" 2>&1; then
    echo "fuzz replay: $target ok ($(find "$corpus" -type f | wc -l) inputs)"
  else
    echo "fuzz replay: $target FAILED"
    tail -n 40 "$log"
    failed=1
  fi
done
exit "$failed"
