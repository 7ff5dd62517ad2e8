#!/usr/bin/env bash
# The shipped programs are built one way: the build scripts/run.sh makes
# (in a folder an earlier Release build configured, as a user's build/
# is) and the test command's build-odr, whose programs the ShippedProgram
# cases run, are configured from the scripts' own build lines and must
# agree on the build type, the compile and link flags and whole-program
# linking.
# Usage: test_shipped_form.sh CMAKE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
cmake=${1:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/scripts/expect.sh
source "$here/expect.sh"

# The arguments of SCRIPT's "bash scripts/build.sh DIR ..." line (its
# continued lines joined), one a line, as the script, run from the
# sources' root, passes them.
build_args() {
  local line
  line=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$source_dir/scripts/$1" | grep -E "^bash scripts/build.sh $2( |$)")
  if [ "$(wc -l <<< "$line")" -ne 1 ] || [ -z "$line" ]; then
    echo "FAILED: scripts/$1 has no one line that builds $2" >&2
    return 1
  fi
  (cd "$source_dir" && eval "set -- ${line#bash scripts/build.sh "$2"}" && printf '%s\n' "$@")
}

# The form a configured folder builds the client in.
form_of() {
  grep -E '^CMAKE_(BUILD_TYPE|C_FLAGS_RELEASE|CXX_FLAGS_RELEASE|INTERPROCEDURAL_OPTIMIZATION|EXE_LINKER_FLAGS|SHARED_LINKER_FLAGS):' \
    "$1/CMakeCache.txt" | sort
  # Warnings as errors are the test command's alone.
  grep -A8 '^build client/CloudGameTQ8:' "$1/build.ninja" | grep -E '^  (FLAGS|LINK_FLAGS) =' |
    sed -e 's/ -Werror\( \|$\)/\1/g'
}

configure() { # configure DIR ARGS...
  local dir=$1
  shift
  (cd "$source_dir" && "$cmake" -S . -B "$dir" -G Ninja "$@") > "$work/configure.out" 2>&1 || {
    echo "FAILED: configure of $dir:" >&2
    tail -n 20 "$work/configure.out" >&2
    return 1
  }
}

mapfile -t run_args < <(build_args run.sh build) || exit 1
mapfile -t test_args < <(build_args test.sh build-odr) || exit 1
# The updater's Qt is not what differs; leave it out of both.
configure "$work/run" -DCMAKE_BUILD_TYPE=Release -DCG_BUILD_TESTS=OFF -DCG_BUILD_UPDATER=OFF || exit 1
configure "$work/run" "${run_args[@]}" -DCG_BUILD_UPDATER=OFF || exit 1
configure "$work/odr" "${test_args[@]}" -DCG_BUILD_UPDATER=OFF || exit 1
run_form=$(form_of "$work/run")
odr_form=$(form_of "$work/odr")
if [ "$run_form" != "$odr_form" ]; then
  echo "FAILED: scripts/run.sh builds another form than the test command's build-odr"
  diff <(echo "$run_form") <(echo "$odr_form") | sed -e 's/^/  /'
  failures=$((failures + 1))
fi
if ! grep -qE 'CMAKE_INTERPROCEDURAL_OPTIMIZATION:[A-Z]*=ON' <<< "$odr_form"; then
  echo "FAILED: the shipped form is not linked whole"
  failures=$((failures + 1))
fi

finish
