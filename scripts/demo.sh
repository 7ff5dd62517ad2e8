#!/usr/bin/env bash
# demo.sh BUILD_DIR: the main job, run on an already built tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exec "$build/client/CloudGameTQ8"
