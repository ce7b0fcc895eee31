# The checks the test scripts share; sourced, not run. A script counts its failures in $failures
# and ends by reporting them.
failures=0

# fail NAME...: one failed check, named on the standard error stream.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect NAME EXPECTED ACTUAL: whole texts, shown both on a mismatch.
expect() {
  [[ $2 == "$3" ]] && return 0
  fail "$1"
  diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' >&2
  return 1
}
