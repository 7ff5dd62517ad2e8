#!/usr/bin/env bash
# Installs what is missing of what the build and the main job need
# (scripts/packages-run.txt; no service is started or left enabled), builds
# the programs in their shipped form and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The programs as they ship (cmake/shipped.cmake), the form the test
# command's shipped-program cases run.
bash scripts/build.sh build -C cmake/shipped.cmake -DCG_BUILD_TESTS=OFF
exec bash scripts/demo.sh build
