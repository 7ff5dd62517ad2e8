#!/usr/bin/env bash
# Installs what is missing, builds everything with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's, the main job's and the tests' packages; then no service of
# theirs may start at boot or run (the proxy tests start their own).
bash scripts/install-deps.sh --tests
bash scripts/check_services.sh --tests
# Every C and C++ source in its language's style (a drift fails the run).
python3 scripts/format.py --check
# Builds on half the cores, cases one at a time (scripts/test_jobs.sh says
# why).
CG_BUILD_JOBS="$(bash scripts/test_jobs.sh)"
export CG_BUILD_JOBS
# Line tables are all a sanitizer report needs: full debug info only makes
# the compiles and links slower. (-O1, cheaper to compile, makes
# AddressSanitizer trip over its own frame checks when a thread is cancelled;
# the ThreadSanitizer build uses it.) One session test runs the shipped
# programs of build-odr (below) too. The tests' clips are encoded once for
# this build and the ThreadSanitizer one (build-media-cache).
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCG_SANITIZE=ON \
  -DCG_FUZZ_REPLAY=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCG_TEST_MEDIA_CACHE="$PWD/build-media-cache" -DCG_SHIPPED_BUILD_DIR="$PWD/build-odr" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# Every test file is named in compile_commands.json with its suite's flags
# (the units that build them are not what clangd and clang-tidy read).
python3 scripts/check_compile_commands.py build-test

# The programs and benchmarks in the shipped form (cmake/shipped.cmake, the
# form scripts/run.sh builds too): linked whole (LTO), where a type defined
# one way in one file and another way in another is one type to the linker,
# and fails this link (-Werror=odr). The benchmarks are compiled here, not
# run, so their build stays whole. Its programs are built as they ship (not
# sanitized: the client links its own C++ library, its modules load the
# shared one), and the last run below starts them in a real session
# (ShippedProgram.*): built here anyway, they cost those cases alone, where
# a Release build of their own would compile the client, the host and the
# modules once more.
bash scripts/build.sh build-odr -C cmake/shipped.cmake -DCG_BUILD_TESTS=OFF -DCG_BUILD_BENCHMARKS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-odr --target benchmarks -j "$CG_BUILD_JOBS"

# Window tests need a display: start a private virtual one when there is none
# (-noreset: a server that starts over whenever its last client leaves
# turns away a client that connects in that moment).
if [ -z "${DISPLAY:-}" ]; then
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!"; wait)
  read -r _ xvfb_pid <&3
  read -r display_no <&3
  export DISPLAY=":$display_no"
  trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
fi

# Thread and queue objects once more under ThreadSanitizer.
bash scripts/tsan.sh

# Every suite, and every fuzz corpus replayed once (the tests fuzz_replay.*,
# so inputs that once failed stay fixed); its summary closes the run.
ctest --test-dir build-test --output-on-failure -j "$(bash scripts/test_jobs.sh cases)"
