#!/usr/bin/env bash
# What a new user meets at the front ends, one case per run:
#   frontends_test.sh AUDIT KX SERVICE SAMPLES MASTERS CASE
# (MASTERS: a folder holding the master file built from the sample spy definitions).
# The window case needs a display (run it under xvfb-run).
set -u
audit=$1 kx=$2 svc=$3 samples=$4 masters=$5 case=$6
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
clean_up_at_exit
display=${DISPLAY:-}
unset XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY AUDIT_URL POST_HOST POST_PATH AUDIT_LANG AUDIT_LOC
unset LC_ALL LC_MESSAGES WINEPREFIX AUDIT_TARGET
export TMPDIR=$work HOME=$work/home LANG=en_US.UTF-8
mkdir -p "$HOME" "$work/data"
cp "$samples/definitions.xml" "$masters/masters.mst" "$work/data/"

# A copy of the sample prefix that reports Windows 7, as a fresh wineboot makes it.
seven=$work/seven
cp -r "$samples/target" "$seven"
printf '\n[Software\\\\Wine]\n"Version"="win7"\n' >>"$seven/user.reg"
# A file that is no target description at all.
printf '\x7fELF\x02\x01\x01\x00\x00\xff\xfe\x1b[2J line\n' >"$work/garbage.bin"

# start ARGS...: product-service on a free port; sets $base
start() { start_service --data "$work/data" --print-reports "$@"; }
# run PROGRAM ARGS...: output in $out / $err, exit status in $status
run() {
  "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}

case $case in
refusal)
  remedy="wine reg add 'HKCU\\Software\\Wine' /v Version /d winxp /f"
  for program in audit kx; do
    if [[ $program == audit ]]; then
      AUDIT_TARGET=$seven run "$audit" --console --no-browser; want=3
    else
      run "$kx" --target "$seven" target; want=2
    fi
    check "$program: Windows 7 is refused, exit $want" test "$status" = "$want"
    check "$program: the refusal's own text" contains "$err" "TOSVersion.Create: Unknown platform"
    check "$program: the version found" \
      contains "$err" "(Wine prefix $seven) reports Windows 6.1 (Windows 7)"
    check "$program: the remedy for the prefix" contains "$err" "WINEPREFIX=$seven $remedy && WINEPREFIX=$seven wineserver -w"
    check "$program: the sample target" contains "$err" "AUDIT_TARGET=samples/target"
  done
  for program in audit kx; do
    for target in "$work/garbage.bin" "$work/missing"; do
      if [[ $program == audit ]]; then
        run "$audit" --console --no-browser --target "$target"; want=3
      else
        run "$kx" --target "$target" target; want=2
      fi
      check "$program ${target##*/}: exit $want" test "$status" = "$want"
      check "$program ${target##*/}: says what a target is" \
        contains "$err" "The target must be a Wine prefix (a folder with system.reg or dosdevices/)"
      check "$program ${target##*/}: no raw bytes" bash -c '! LC_ALL=C grep -q "[^[:print:][:space:]]" <<<"$0"' "$err"
    done
  done
  run "$kx" --target "$work/garbage.bin" target
  check "kx garbage: not a target description" \
    contains "$err" "garbage.bin\" is not a target description: expected a Wine prefix, a Windows folder or a target description"
  ;;
usage)
  run "$kx" --target
  check "kx --target alone: needs a value, exit 2" \
    bash -c '[[ $0 = 2 ]] && grep -q "^kx: --target needs a value (a Wine prefix" <<<"$1"' "$status" "$err"
  run "$audit" --target
  check "velmora-audit --target alone: needs a value, exit 3" \
    bash -c '[[ $0 = 3 ]] && grep -q "^velmora-audit: --target needs a value" <<<"$1"' "$status" "$err"
  run "$kx" --version
  check "kx --version" bash -c '[[ $0 = 0 ]] && grep -qE "^kx [0-9]+\.[0-9]+\.[0-9]+" <<<"$1"' "$status" "$out"
  # Kernel threads run no program: kx ps leaves them out (kthreadd is one on Linux).
  kthreads=$(grep -lx kthreadd /proc/[0-9]*/comm 2>/dev/null | cut -d/ -f3)
  if [[ -n $kthreads ]]; then
    run "$kx" --target none ps --no-modules
    check "kx ps: no kernel threads" bash -c '! grep -qE "^ *$0( |\$)" <<<"$1"' "$kthreads" "$out"
  fi
  AUDIT_TARGET=$samples/target AUDIT_SERVICE=http://127.0.0.1:9 run "$audit" --console --no-browser
  check "no service: exit 1, the setting to check named" \
    bash -c '[[ $0 = 1 ]] && grep -q "product service asked was http://127.0.0.1:9 (setting AUDIT_SERVICE)" <<<"$1"' "$status" "$err"
  run "$audit" --help
  check "--help tells the empty-environment fallback" contains "$out" "else an empty environment"
  check "--help tells where rc and sid come from" contains "$out" "choose the target with AUDIT_TARGET"
  ;;
empty)
  start
  AUDIT_SERVICE=$base run "$audit" --console --no-browser
  check "no target: exit 0" test "$status" = 0
  check "no target: announced on start" contains "$err" \
    "velmora-audit: no target (no AUDIT_TARGET, no WINEPREFIX, no ~/.wine): auditing an empty environment"
  check "no target: the summary says so" contains "$err" "velmora-audit: summary: target: an empty environment"
  ;;
summary)
  start
  AUDIT_TARGET=$samples/target AUDIT_SERVICE=$base run "$audit" --console --no-browser
  check "exit 0" test "$status" = 0
  summary=$(sed -n 's/^velmora-audit: summary: //p' <<<"$err")
  check "summary: target" matches "$summary" "^target: Wine prefix .*/target$"
  check "summary: product" contains "$summary" "product: Quillfern SpyWarden (definitions of 6/1/2004, last full scan 6/20/2004)"
  check "summary: spies by kind" matches "$summary" "^spies: [0-9]+ found: adware [0-9]+ \(Velvet Tracker, "
  check "summary: the results address printed" \
    bash -c 'url=$(sed -n "s/^Results: //p" <<<"$1"); [[ -n $url ]] && grep -qxF "results: $url" <<<"$0"' "$summary" "$out"
  check "summary: exit status" contains "$summary" "exit status 0: the report was uploaded"
  check "summary comes last" matches "$(tail -1 <<<"$err")" "^velmora-audit: summary: exit status 0"
  ;;
codes)
  start
  cp "$audit" "$work/AUDIT1968_4711.EXE"
  AUDIT_SERVICE=$base run "$work/AUDIT1968_4711.EXE" --console --no-browser --target "$samples/target"
  check "the argument hides the codes: warned" contains "$err" \
    "hides the codes of the program name \"AUDIT1968_4711.EXE\" (rc 1968 sid 4711): the report carries rc 1 sid 0"
  check "the remedy is named" contains "$err" "AUDIT_TARGET=PATH instead of --target"
  AUDIT_TARGET=$samples/target AUDIT_SERVICE=$base run "$work/AUDIT1968_4711.EXE" --console --no-browser
  check "with AUDIT_TARGET: no warning" bash -c '! grep -q "hides the codes" <<<"$0"' "$err"
  ;;
run)
  bin=$(cd "$(dirname "$audit")/.." && pwd)
  export VM_RUN_BIN=$bin VM_RUN_DATA=$work/rundata AUDIT_TARGET=$samples/target
  run "$root/scripts/run"
  check "scripts/run: exit 0" test "$status" = 0
  check "scripts/run: the report received" matches "$out" "^  [0-9a-f]+: data=rc=1;sid=0;"
  check "scripts/run: says the address is gone" contains "$out" "the results address above is gone"
  # A refused target: the way to the sample target follows.
  AUDIT_TARGET=$seven run "$root/scripts/run"
  check "scripts/run, refused target: exit 3" test "$status" = 3
  check "scripts/run, refused target: how to run on the sample target" \
    contains "$err" "AUDIT_TARGET=samples/target scripts/run"
  # A second run while an audit runs for the same user: that audit waits on a slow service.
  start --fault slow --fault-on 1 --slow-ms 20000
  AUDIT_SERVICE=$base "$audit" --console --no-browser >/dev/null 2>"$work/first.err" </dev/null &
  apid=$!
  # It holds the one-copy lock once it shows its first status.
  for _ in $(seq 100); do grep -q "Updating Spy Definitions" "$work/first.err" && break; sleep 0.1; done
  run "$root/scripts/run"
  check "second scripts/run: fails" test "$status" = 1
  check "second scripts/run: no empty report list" bash -c '! grep -q "The service received:" <<<"$0"' "$out"
  check "second scripts/run: says why" contains "$err" "another velmora-audit is probably running for this user"
  # Without a build to use, setup and build are announced and the build asked for its
  # progress lines: stand-ins for both, the second failing after one line.
  cold=$work/cold
  mkdir -p "$cold/scripts"
  cp "$root/scripts/run" "$cold/scripts/"
  printf '#!/bin/sh\necho "setup ran" >&2\n' >"$cold/scripts/setup"
  printf '#!/bin/sh\n[ -n "$VM_BUILD_PROGRESS" ] && echo "build: [25/900 9s] step" >&2\nexit 5\n' \
    >"$cold/scripts/build"
  chmod +x "$cold/scripts/setup" "$cold/scripts/build"
  run env -u VM_RUN_BIN "$cold/scripts/run"
  check "cold scripts/run: the build's failure is its own" test "$status" = 5
  check "cold scripts/run: setup, build and its progress announced in turn" \
    matches "$(tr '\n' '|' <<<"$err")" '^== \[0m0[0-9]s\] setup\|setup ran\|== \[0m0[0-9]s\] build: release \(a first build takes several minutes\)\|build: \[25/900 9s\] step\|$'
  ;;
cancel)
  # Ctrl-C while the definitions archive trickles in answers at once: the question on
  # a terminal, the cancel itself without one. "No" lets the download go on. ("At once":
  # within 2 s, far below the slow server's seconds, with room for a sanitizer build on
  # a loaded machine.)
  export AUDIT_TARGET=$samples/target
  reports() { sed -n 's/^report [0-9a-f]* from [0-9.]*: //p' "$work/svc.out"; }
  question="Do you want to stop the scan? [y/N]"
  ms() { grep -F "$1: " "$work/steps" | grep -o '[0-9]* ms$' | cut -d' ' -f1; }
  start --fault slow --fault-on 3 --slow-ms 6000
  AUDIT_SERVICE=$base python3 "$root/tests/tools/on_terminal.py" "$work/tty" \
    "expect:Updating Spy Definitions" "send:^C" "expect:$question" "send:n\n" exit \
    -- "$audit" --no-browser >"$work/steps"
  status=$?
  asked=$(ms "expect $question")
  check "terminal: the question during the download (${asked:-no} ms)" \
    bash -c '[[ -n $0 && $0 -lt 2000 ]]' "$asked"
  check "terminal, No: the audit completes, exit 0" test "$status" = 0
  check "terminal, No: one report" test "$(reports | wc -l)" = 1
  check "terminal: the bar stands at 100 % when the results come" \
    bash -c 'sed "s/\r\$//" "$0" | tr "\r" "\n" | grep -B1 "^Results: " | head -1 | grep -q "\[#\{30\}\] 100%  Sweep Completed"' "$work/tty"
  AUDIT_SERVICE=$base python3 "$root/tests/tools/on_terminal.py" "$work/tty" \
    "expect:Updating Spy Definitions" "send:^C" "expect:$question" "send:y\n" exit \
    -- "$audit" --no-browser >"$work/steps"
  status=$?
  ended=$(ms exit)
  check "terminal, Yes: exit 2 at once (${ended:-no} ms)" \
    bash -c '[[ $0 = 2 && -n $1 && $1 -lt 2000 ]]' "$status" "$ended"
  check "terminal, Yes: no network problem, no report" \
    bash -c '! grep -q "network problem" "$0" && [[ $1 = 1 ]]' "$work/tty" "$(reports | wc -l)"
  AUDIT_SERVICE=$base interrupt_at "Updating Spy Definitions" 0.5 "$audit" --console --no-browser
  check "no terminal: cancelled during the download, exit 2 ($elapsed ms)" \
    bash -c '[[ $0 = 2 && $1 -lt 2000 ]]' "$status" "$elapsed"
  check "no terminal: no network problem shown" bash -c '! grep -q "network problem" "$0"' "$work/err"
  # The same while the report is posted to a server that is slow to answer.
  stop_service
  start --fault slow --fault-on upload --slow-ms 8000
  AUDIT_SERVICE=$base python3 "$root/tests/tools/on_terminal.py" "$work/tty" \
    "expect:Sweep Completed" "send:^C" "expect:$question" "send:y\n" exit \
    -- "$audit" --no-browser >"$work/steps"
  status=$?
  asked=$(ms "expect $question") ended=$(ms exit)
  check "upload: the question while the post waits (${asked:-no} ms)" \
    bash -c '[[ -n $0 && $0 -lt 2000 ]]' "$asked"
  check "upload, Yes: exit 2 at once (${ended:-no} ms)" \
    bash -c '[[ $0 = 2 && -n $1 && $1 -lt 2000 ]]' "$status" "$ended"
  check "upload, Yes: no results, no failure shown" \
    bash -c '! grep -q -e "^Results: " -e "Failed" "$0"' "$work/tty"
  # Ctrl-C in the seconds after the results come, on a terminal 50 columns wide: the
  # report is posted, so nothing is asked and the audit ends as uploaded.
  stop_service
  start
  AUDIT_SERVICE=$base python3 "$root/tests/tools/on_terminal.py" --columns 50 "$work/tty" \
    "expect:Results: " "send:^C" "send:y\n" exit -- "$audit" --no-browser >"$work/steps"
  status=$?
  ended=$(ms exit)
  lines=$(tr -d '\r' <"$work/tty")
  check "after the upload: no question, exit 0 at once (${ended:-no} ms)" \
    bash -c '[[ $0 = 0 && -n $1 && $1 -lt 2000 ]] && ! grep -q "stop the scan" "$2"' \
    "$status" "$ended" "$work/tty"
  check "after the upload: the summary gives the results address" \
    bash -c 'url=$(sed -n "s/^Results: //p" <<<"$0"); [[ -n $url ]] && grep -qxF "velmora-audit: summary: results: $url" <<<"$0"' "$lines"
  check "after the upload: exit status 0 in the summary" \
    contains "$lines" "velmora-audit: summary: exit status 0: the report was uploaded"
  # Every redraw of the status line fits the 50 columns, so none wraps onto a new line.
  check "50 columns: every status line fits" python3 -c '
import sys
text = open(sys.argv[1], "rb").read().decode()
draws = [d.split("\r")[0].split("\n")[0] for d in text.split("\x1b[K")[1:]]
long = [d for d in draws if len(d) > 49]
print(f"{len(draws)} redraws, longest {max(map(len, draws), default=0)}")
sys.exit(1 if long or len(draws) < 10 else 0)' "$work/tty"
  ;;
processes)
  # An ordinary user cannot read the processes of other accounts: one warning says how
  # many and what would include them, on a line of its own below the progress bar.
  start
  as_user=()
  if [[ $(id -u) = 0 ]]; then
    command -v setpriv >/dev/null || { echo "no setpriv"; exit 77; }
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    mkdir -p "$work/user"
    chmod 1777 "$work/user"
    chmod 755 "$work"
    export TMPDIR=$work/user HOME=$work/user
  fi
  AUDIT_TARGET=none AUDIT_SERVICE=$base python3 "$root/tests/tools/on_terminal.py" "$work/tty" exit \
    -- "${as_user[@]}" "$audit" --no-browser >"$work/steps"
  status=$?
  lines=$(tr -d '\r' <"$work/tty")
  check "exit 0" test "$status" = 0
  check "one warning for the unreadable processes" \
    test "$(grep -c 'processes\? could not be read' <<<"$lines")" = 1
  check "it says how many and what includes them, on a fresh line" \
    matches "$lines" "^velmora-audit: Warning: [0-9]+ process(es)? could not be read; run as root to include them \(CreateToolhelp32Snapshot: PID = "
  check "the bar goes on below it" \
    bash -c 'grep -A1 "could not be read" <<<"$0" | tail -1 | grep -q "\[[#-]*\] *[0-9]*%"' "$lines"
  ;;
network)
  # A definitions download that finds no product service says why, and names the
  # setting that chose the server; each exits 1.
  closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # A port where something accepts the connection and closes it without a word.
  python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    s.accept()[0].close()' >"$work/mute.port" &
  pid=$!
  for _ in $(seq 100); do [[ -s $work/mute.port ]] && break; sleep 0.05; done
  mute=$(cat "$work/mute.port")
  while IFS='|' read -r name service cause; do
    AUDIT_TARGET=$samples/target AUDIT_SERVICE=$service run "$audit" --console --no-browser
    check "$name: exit 1" test "$status" = 1
    check "$name: the code's own message" \
      grep -qxF "There seems to be a network problem (QLO-4). Please try again later." <<<"$err"
    check "$name: the cause and the setting" contains "$err" \
      "The definitions could not be downloaded from $service (setting AUDIT_SERVICE): $cause"
  done <<EOF2
refused|http://127.0.0.1:$closed|the connection to 127.0.0.1 port $closed was refused: nothing listens there (curl error 7).
unknown host|http://no-such-host.invalid:8043|the server name is unknown: no-such-host.invalid cannot be resolved (curl error 6).
no answer|http://127.0.0.1:$mute|127.0.0.1 port $mute closed the connection without an answer (not an HTTP server?) (curl error
EOF2
  ;;
window)
  command -v xdotool >/dev/null || { echo "no xdotool"; exit 77; }
  export DISPLAY=$display
  AUDIT_TARGET=$seven "$audit" --no-browser >"$work/out" 2>"$work/err" </dev/null &
  apid=$!
  box=$(timeout 10 xdotool search --sync --onlyvisible --class FLTK | head -1)
  check "the refusal shows a message box" test -n "$box"
  [[ -n $box ]] || finish
  check "the program waits for it" kill -0 "$apid"
  eval "$(xdotool getwindowgeometry --shell "$box")"
  check "the box fits a small screen" test "$WIDTH" -lt 800
  # Its one button sits at the right end of the box.
  xdotool mousemove $((X + WIDTH - 30)) $((Y + HEIGHT - 24)) click 1
  for _ in $(seq 50); do kill -0 "$apid" 2>/dev/null || break; sleep 0.1; done
  check "its button ends the program" bash -c '! kill -0 $0 2>/dev/null' "$apid"
  kill "$apid" 2>/dev/null
  wait "$apid"; status=$?; apid=
  check "then exits 3" test "$status" = 3
  check "the console has the same text" contains "$(cat "$work/err")" "reports Windows 6.1 (Windows 7)"
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
finish
