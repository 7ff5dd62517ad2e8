# shellcheck shell=bash
# What the script tests share: expect NAME EXPECTED ACTUAL counts a case
# whose actual value differs, and finish ends the test (1 when one did).
failures=0

expect() {
  if [ "$2" != "$3" ]; then
    printf 'FAILED %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

finish() {
  if [ "$failures" -gt 0 ]; then exit 1; fi
  echo "all cases passed"
  exit 0
}
