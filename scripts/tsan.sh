#!/usr/bin/env bash
# Builds the suites labelled ThreadSanitizer (threads, queues, locks and the
# objects several threads share) with ThreadSanitizer and runs them; death
# tests are left out because they fork. -O1, as ThreadSanitizer advises: as
# fast a check, a third less to compile.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCG_BUILD_UPDATER=OFF \
  -DCG_THREADED_TESTS_ONLY=ON -DCG_POSIX_FORMS=ON -DCG_TEST_MEDIA_CACHE="$PWD/build-media-cache" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build-tsan -j "$(bash scripts/test_jobs.sh)"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" ctest --test-dir build-tsan -L ThreadSanitizer -E Death \
  --output-on-failure -j "$(bash scripts/test_jobs.sh cases)"
