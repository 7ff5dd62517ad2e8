#!/usr/bin/env bash
# tests/add_test_folders.cmake in a small project of its own: every listed
# folder is added, and a listed folder that is missing (renamed) stops the
# configure, naming it.
# Usage: test_test_folders.sh CMAKE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmake=${1:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/scripts/expect.sh
source "$here/expect.sh"

mkdir -p "$work/src/one" "$work/src/two/deep"
echo 'message(STATUS "added one")' > "$work/src/one/CMakeLists.txt"
echo 'message(STATUS "added two/deep")' > "$work/src/two/deep/CMakeLists.txt"
# configure NAME FOLDER...: the project listing those folders; its status and output.
configure() {
  local name=$1
  shift
  cat > "$work/src/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(folders NONE)
include("$here/../add_test_folders.cmake")
cg_add_test_folders($*)
EOT
  "$cmake" -S "$work/src" -B "$work/build-$name" > "$work/out-$name" 2>&1
}

configure all one two/deep
expect "all there: configured" 0 "$?"
expect "all there: each added" "-- added one
-- added two/deep" "$(grep -e '-- added' "$work/out-all")"

configure renamed one two/renamed
expect "one renamed: the configure stops" 1 "$?"
expect "one renamed: names it" 1 "$(grep -c 'listed folder two/renamed' "$work/out-renamed")"

finish
