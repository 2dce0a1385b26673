# Small assertion helpers for the command-line tests.
failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
contains() { grep -aqF -- "$2" <<<"$1"; }
matches() { grep -aqE -- "$2" <<<"$1"; }
finish() {
  if [[ $failures -ne 0 ]]; then echo "$failures check(s) failed"; exit 1; fi
  echo "all checks passed"
}
