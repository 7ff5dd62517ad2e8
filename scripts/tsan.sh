#!/usr/bin/env bash
# Builds the thread, queue and lock tests of the system library with
# ThreadSanitizer and runs them (death tests excluded: they fork).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCG_BUILD_UPDATER=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
targets="module_redorez_system_test_ithread module_redorez_system_test_system_classes"
# shellcheck disable=SC2086
cmake --build build-tsan --target $targets
for t in $targets; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/module/redorez/system/$t" --gtest_filter='-*Death*'
done
