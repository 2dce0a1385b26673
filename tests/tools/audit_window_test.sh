#!/usr/bin/env bash
# velmora-audit in its window on a virtual X server, clicked as a user would: the window
# is 300 x 120 and shaped, the "X" asks the cancel question, Return (its default, No)
# changes nothing (the audit completes and uploads), "Yes" before the sweep closes at
# once without uploading; after the upload the "X" closes without asking, and a browser
# that cannot start is explained in the window, which shows the finished state.
# Run under xvfb-run: audit_window_test.sh AUDIT SERVICE SAMPLES MASTERS (a folder
# holding the master file built from the sample spy definitions)
set -u
audit=$1 svc=$2 samples=$3 masters=$4
here=$(dirname "$0")
. "$here/lib.sh"
for tool in xdotool xwininfo xwd; do command -v $tool >/dev/null || { echo "no $tool"; exit 77; }; done
work=$(mktemp -d)
clean_up_at_exit
unset XDG_RUNTIME_DIR WAYLAND_DISPLAY AUDIT_URL POST_HOST POST_PATH AUDIT_LANG AUDIT_LOC LC_ALL LC_MESSAGES
export TMPDIR=$work AUDIT_TARGET=$samples/target
mkdir -p "$work/data"
cp "$samples/definitions.xml" "$work/data/definitions.xml"
cp "$masters/masters.mst" "$work/data/masters.mst"

# The endpoint lookup answers slowly, so the audit is still running when the "X" is
# clicked.
start_service --data "$work/data" --print-reports --fault slow --fault-on 1 --slow-ms 3000
reports() { sed -n 's/^report [0-9a-f]* from [0-9.]*: //p' "$work/svc.out"; }

# start [OPTION]: the audit in its window, with --no-browser unless an option (or "")
# is given; sets $apid and $wid
start() {
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base "$audit" ${1---no-browser} >"$work/out" 2>"$work/err" &
  apid=$!
  wid=$(timeout 10 xdotool search --sync --onlyvisible --name '^MainForm$' | head -1)
}
# box_shown: sets $dialog to a visible box beside the main window, if there is one
box_shown() {
  dialog=
  for w in $(xdotool search --onlyvisible --name ''); do
    [[ $w == "$wid" ]] && continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if ((WIDTH > 150 && WIDTH < 800)); then dialog=$w; return 0; fi
  done
  return 1
}
# click_x: clicks the "X" and waits for the question box; sets $dialog and its geometry
click_x() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + 282)) $((Y + 13)) click 1
  dialog=
  for _ in $(seq 50); do
    for w in $(xdotool search --onlyvisible --name ''); do
      [[ $w == "$wid" ]] && continue
      eval "$(xdotool getwindowgeometry --shell "$w")"
      if ((WIDTH > 150 && WIDTH < 600)); then dialog=$w; return 0; fi
    done
    sleep 0.1
  done
  return 1
}
# end_of_audit: waits (at most 60 s) for the audit to end and sets $status; one that
# does not end is ended, with what the screen showed, and gives 124
end_of_audit() {
  for _ in $(seq 1200); do kill -0 "$apid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$apid" 2>/dev/null; then
    box_shown && echo "the audit did not end; a box is still shown" || echo "the audit did not end"
    kill "$apid"
    wait "$apid"; apid=; status=124
    return
  fi
  wait "$apid"; status=$?; apid=
}
# wait_for_results: until the audit prints its results address (at most 60 s)
wait_for_results() {
  for _ in $(seq 1200); do grep -q '^Results: ' "$work/out" && return 0; sleep 0.05; done
  return 1
}
# answer Yes|No: the buttons sit at the right end of the box, "No" rightmost
answer() {
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  local x=$((X + WIDTH - 30))
  [[ $1 == Yes ]] && x=$((X + WIDTH - 95))
  xdotool mousemove $x $((Y + HEIGHT - 24)) click 1
}

start
check "the window appears" test -n "$wid"
geometry=$(xwininfo -id "$wid")
check "300 x 120" bash -c 'grep -q "Width: 300" <<<"$0" && grep -q "Height: 120" <<<"$0"' "$geometry"
shape=$(xwininfo -shape -id "$wid")
check "shaped: the bounding shape is the mask's box" \
  bash -c 'grep -q "Window shape extents: *295x116+2+1" <<<"$0"' "$shape"
sleep 1
check "the X asks the question" click_x
# The pointer is over the box: Return goes to it.
xdotool key Return
end_of_audit
check "Return, the default, is No: the audit completes, exit 0" test "$status" = 0
check "No: the report arrives" test "$(reports | wc -l)" = 1
check "the results address is printed" grep -q '^Results: .*key=[0-9a-f]\{16\}&rc=1&sid=0$' "$work/out"

start
sleep 0.5
check "the X asks again" click_x
answer Yes
end_of_audit
check "Yes before the sweep: closed, exit 2" test "$status" = 2
check "Yes: nothing more uploaded" test "$(reports | wc -l)" = 1

# yes_at_once WHEN: the "X" asks at once and "Yes" ends the audit at once, exit 2 ("at
# once": within 2 s, far below the slow server's 8 s, with room for a sanitizer build's
# start of a box and end of the process on a loaded machine)
yes_at_once() {
  local clicked asked answered elapsed
  clicked=$(date +%s%N)
  click_x; asked=$?
  elapsed=$(( ($(date +%s%N) - clicked) / 1000000 ))
  check "the X $1 asks at once ($elapsed ms)" bash -c '[[ $0 = 0 && $1 -lt 2000 ]]' "$asked" "$elapsed"
  answer Yes
  answered=$(date +%s%N)
  end_of_audit
  elapsed=$(( ($(date +%s%N) - answered) / 1000000 ))
  check "Yes $1: exit 2 at once ($elapsed ms)" bash -c '[[ $0 = 2 && $1 -lt 2000 ]]' "$status" "$elapsed"
}

# While the definitions archive trickles in, the "X" still asks at once, and "Yes" ends
# the audit without a network-problem box.
stop_service
start_service --data "$work/data" --print-reports --fault slow --fault-on 3 --slow-ms 8000
start
sleep 0.5
yes_at_once "during the download"
check "no network problem shown" bash -c '! grep -q "network problem" "$0"' "$work/err"

# The same while the server takes its time to answer the posted report.
stop_service
start_service --data "$work/data" --print-reports --fault slow --fault-on upload --slow-ms 8000
start
for _ in $(seq 100); do [[ $(reports | wc -l) = 1 ]] && break; sleep 0.1; done
yes_at_once "while the post waits"
check "no results address, no failure shown" \
  bash -c '! grep -q "^Results: " "$0" && ! grep -q "Failed" "$1"' "$work/out" "$work/err"

# After the upload, in the seconds the browser gets, the "X" has nothing left to stop:
# it closes the window without a question, and the audit ends as uploaded.
stop_service
start_service --data "$work/data" --print-reports
start
wait_for_results
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + 282)) $((Y + 13)) click 1
asked=no
for _ in $(seq 100); do
  kill -0 "$apid" 2>/dev/null || break
  box_shown && { asked=yes; answer Yes; break; }
  sleep 0.05
done
end_of_audit
check "the X after the upload: no question, exit 0" bash -c '[[ $0 = no && $1 = 0 ]]' "$asked" "$status"
check "the X after the upload: the report arrived" test "$(reports | wc -l)" = 1

# A browser that cannot start (Chromium run as root without --no-sandbox): a box says
# so and holds the address; what the browser printed stays off the audit's stderr. The
# window beneath shows the end: the bar full and the address on two lines.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "Running as root without --no-sandbox is not supported" >&2\nexit 1\n' \
  >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
PATH=$work/bin:$PATH start ""
for _ in $(seq 600); do
  box_shown && break
  kill -0 "$apid" 2>/dev/null || break
  sleep 0.1
done
check "no browser: a box explains it" test -n "$dialog"
if [[ -n $dialog ]]; then
  # Moved off the window, which then draws itself again.
  xdotool windowmove "$dialog" 0 0
  bar= text=0
  for _ in $(seq 50); do
    xwd -id "$wid" -silent >"$work/window.xwd"
    bar=$(python3 "$here/xwd_pixels.py" "$work/window.xwd" pixel 277 72)
    text=$(python3 "$here/xwd_pixels.py" "$work/window.xwd" dark 16 96 281 108)
    [[ $bar == "36 92 160" && $text -gt 20 ]] && break
    sleep 0.1
  done
  check "the bar stands full at the end ($bar)" test "$bar" = "36 92 160"
  check "the results address takes the status line's second line ($text dark pixels)" \
    test "$text" -gt 20
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  xdotool mousemove $((X + WIDTH - 30)) $((Y + HEIGHT - 24)) click 1
else
  kill "$apid" 2>/dev/null
fi
end_of_audit
check "no browser: exit 0 once the box is closed" test "$status" = 0
check "no browser: the address on stdout" grep -q '^Results: .*key=[0-9a-f]\{16\}&rc=1&sid=0$' "$work/out"
check "no browser: its complaint is not on the audit's stderr" \
  bash -c '! grep -q "no-sandbox" "$0"' "$work/err"
finish
