#!/usr/bin/env bash
# Installs what is missing of what the build and the main job need
# (scripts/packages-run.txt; no service is started or left enabled), builds
# the programs and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DCG_BUILD_TESTS=OFF
exec bash scripts/demo.sh build
