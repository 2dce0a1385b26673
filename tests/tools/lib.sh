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

# For the scripts that run product-service ($svc) beside an audit: the scratch folder
# $work, the service $pid and the audit $apid are cleaned up when the script ends.
pid= apid=
clean_up_at_exit() {
  trap '[[ -n $apid ]] && kill "$apid" 2>/dev/null; [[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
}
# start_service ARGS...: product-service on a free port, its output in $work/svc.out and
# $work/svc.err; sets $pid and $base, and ends the test when the service does not start.
start_service() {
  "$svc" --port 0 "$@" >"$work/svc.out" 2>"$work/svc.err" &
  pid=$!
  base=
  for _ in $(seq 100); do
    base=$(sed -n 's|^listening on \(http://127\.0\.0\.1:[0-9][0-9]*\)$|\1|p' "$work/svc.out")
    [[ -n $base ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "service did not start:"; cat "$work/svc.err"; exit 1
}
# stop_service: ends the running service
stop_service() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}
# interrupt_at TEXT DELAY COMMAND...: runs the command in the background (output in
# $work/out and $work/err, no terminal), sends it the Ctrl-C signal DELAY seconds after
# TEXT first shows on its stderr, and waits for it: sets $status, and $elapsed to the
# milliseconds from the signal to its end.
interrupt_at() {
  local text=$1 delay=$2; shift 2
  "$@" >"$work/out" 2>"$work/err" </dev/null &
  apid=$!
  for _ in $(seq 200); do grep -q -- "$text" "$work/err" && break; sleep 0.05; done
  sleep "$delay"
  local started=$(date +%s%N)
  kill -INT "$apid"
  wait "$apid"; status=$?; apid=
  elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
}

# wine_try ARGS...: "wine ARGS", its output without carriage returns. On a loaded machine
# a Wine program now and then fails to start, so a failed run is tried twice more; when
# all three fail, the last one's output is shown.
wine_try() {
  local try text err
  err=$(mktemp)
  for try in 1 2 3; do
    if text=$(wine "$@" 2>"$err"); then
      rm -f "$err"
      tr -d '\r' <<<"$text"
      return 0
    fi
    sleep $try
  done
  { echo "wine $* failed three times:"; tr -d '\r' <<<"$text" | tail -5; tail -5 "$err"; } >&2
  rm -f "$err"
  return 1
}
