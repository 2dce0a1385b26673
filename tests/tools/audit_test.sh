#!/usr/bin/env bash
# velmora-audit run on the console as a user would, against product-service and the
# sample target: one case per run (audit_test.sh AUDIT SERVICE SAMPLES MASTERS CASE;
# MASTERS is a folder holding the master file built from the sample spy definitions).
set -u
audit=$1 svc=$2 samples=$3 masters=$4 case=$5
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
pid=
apid=
cleanup() {
  [[ -n $apid ]] && kill "$apid" 2>/dev/null
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Each case has its own private folder, so that parallel cases neither share the
# definitions files nor see each other as a second copy of the program.
unset XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY AUDIT_URL POST_HOST POST_PATH AUDIT_LANG AUDIT_LOC
unset LC_ALL LC_MESSAGES
export TMPDIR=$work AUDIT_TARGET=$samples/target
data=$work/data
mkdir -p "$data"
cp "$samples/definitions.xml" "$data/definitions.xml"
cp "$masters/masters.mst" "$data/masters.mst"
# The sweep piece of the sample target: the spies whose registry traces are planted in
# it, in the order the sweep found them; and the piece of a target where nothing is found.
sweep='Adw0=VM-0001;NAdw0=Velvet Tracker;Tro0=VM-0002;NTro0=Amber Lantern;Sys0=VM-0003;NSys0=Copper Kite;Spy0=VM-0004;NSpy0=Dusk Sparrow;Adw1=VM-0009;NAdw1=Indigo Popper;Adw2=VM-0005;NAdw2=Ember Relay;adcount=3;sccount=1;smcount=1;thcount=1;'
nothing='adcount=0;sccount=0;smcount=0;thcount=0;'
# The anti-spyware piece of the sample target, whose sample product is installed.
as='ASname=Quillfern SpyWarden;ASdefdate=6/1/2004;ASfullscan=6/20/2004;'

# start ARGS...: product-service on a free port; sets $base
start() {
  "$svc" --port 0 --data "$data" --print-reports "$@" >"$work/svc.out" 2>"$work/svc.err" &
  pid=$!
  base=
  for _ in $(seq 100); do
    base=$(sed -n 's|^listening on \(http://127\.0\.0\.1:[0-9][0-9]*\)$|\1|p' "$work/svc.out")
    [[ -n $base ]] && return 0
    sleep 0.05
  done
  echo "service did not start:"; cat "$work/svc.err"; exit 1
}
# run [PROGRAM]: the audit on the console; output in $out / $err, exit status in $status
run() {
  local program=${1:-$audit}
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base "$program" --console --no-browser >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}
# The reports the service received, one a line.
reports() { sed -n 's/^report [0-9a-f]* from [0-9.]*: //p' "$work/svc.out"; }
with_checksum() { python3 -c 'import sys; b = sys.argv[1].encode(); print(sys.argv[1] + "chk=" + str(sum(b[5:]) % 256), end="")' "$1"; }
hint='There may be temporary network problems. This problem can also be caused if you are behind a Proxy Server that requires a userid and password.'

case $case in
whole)
  start
  run
  check "exit 0" test "$status" = 0
  check "the service receives the head and the checksum, byte for byte" \
    test "$(reports)" = "$(with_checksum "data=rc=1;sid=0;lang=en;loc=USA;sourceid=1;$as$sweep")"
  check "results address printed with key, rc and sid" \
    matches "$out" "^Results: $base/disp0201\.php\?oc=2&pc=43001&mjv=1&mnv=0&rc=1&key=[0-9a-f]{16}&rc=1&sid=0$"
  check "status lines in order" test "$(grep -v '^Velmora\|^velmora-audit:' <<<"$err")" = "Updating Spy Definitions...
Searching For AntiSpy Protection...
Updating Spy Definitions...
Performing Memory Sweep...
Performing Registry Sweep...
Performing Cookie Sweep...
Performing File Sweep...
Sweep Completed"
  check "title and version first" matches "$(head -1 <<<"$err")" '^Velmora Quillet  Ver [0-9]+\.[0-9]+\.[0-9]+$'
  check "no definitions file left behind" \
    bash -c '! ls "$0"/velmora-audit-*/{definitions.xml,xx1.zip,masters.mst,Masters.const} 2>/dev/null' "$work"
  ;;
codes)
  # rc and sid come from the program's name; rc 4 has no anti-spyware stage.
  start
  cp "$audit" "$work/AUDIT1968_4711.EXE"
  run "$work/AUDIT1968_4711.EXE"
  check "AUDIT1968_4711.EXE: rc 1968, sid 4711" \
    test "$(reports)" = "$(with_checksum "data=rc=1968;sid=4711;lang=en;loc=USA;sourceid=1;$as$sweep")"
  check "the results address carries them" matches "$out" '&rc=1968&sid=4711$'
  : >"$work/svc.out.old"; mv "$work/svc.out" "$work/svc.out.old"; kill "$pid"; wait "$pid" 2>/dev/null; pid=
  start
  cp "$audit" "$work/audit4_12.exe"
  run "$work/audit4_12.exe"
  check "rc 4: sourceid 3, straight from the head to the checksum" \
    test "$(reports)" = "$(with_checksum "data=rc=4;sid=12;lang=en;loc=USA;sourceid=3;$sweep")"
  check "rc 4: no anti-spyware stage" bash -c '! grep -q "AntiSpy" <<<"$0"' "$err"
  ;;
settings)
  start --upload-path /
  AUDIT_URL="http://results.example/page?lang=en" POST_HOST=${base#http://} POST_PATH= \
    AUDIT_LANG=fr AUDIT_LOC=CHE run
  check "POST_HOST with an empty POST_PATH: posted to the host's root" \
    test "$(reports)" = "$(with_checksum "data=rc=1;sid=0;lang=fr;loc=CHE;sourceid=1;$as$sweep")"
  check "AUDIT_URL with ?: the key joins with &" \
    matches "$out" '^Results: http://results\.example/page\?lang=en&key=[0-9a-f]{16}&rc=1&sid=0$'
  check "AUDIT_LANG changes only the report: the texts stay English" contains "$err" "Updating Spy Definitions..."
  AUDIT_URL="http://results.example/page" run
  check "AUDIT_URL without ?: the key joins with ?" \
    matches "$out" '^Results: http://results\.example/page\?key=[0-9a-f]{16}&rc=1&sid=0$'
  ;;
failures)
  # No service at all: the archive download fails.
  base=http://127.0.0.1:9
  run
  check "download failed: QLO-4 message, exit 1" \
    bash -c '[[ $0 = 1 ]] && grep -qxF "There seems to be a network problem (QLO-4). Please try again later." <<<"$1"' "$status" "$err"
  start --fault html-instead-of-zip --fault-on 3
  run
  check "error page saved as the archive: QLO-2" contains "$err" "There seems to be a network problem (QLO-2). Please try again later."
  check "QLO-2: nothing uploaded" test -z "$(reports)"
  kill "$pid"; wait "$pid" 2>/dev/null; pid=
  start --fault no-key --fault-on upload
  run
  check "answer without key=: the message with its first 30 characters" \
    matches "$err" "^Data return read not valid\. $hint \(.{1,30}\)$"
  check "answer without key=: key=failed in the results address, exit 1" \
    bash -c '[[ $0 = 1 ]] && grep -q "key=failed&rc=1&sid=0$" <<<"$1"' "$status" "$out"
  ;;
detection)
  # A target without any product, and definitions of the wrong version.
  start
  AUDIT_TARGET=none run
  check "no product: none and unknown dates" test "$(reports)" = \
    "$(with_checksum "data=rc=1;sid=0;lang=en;loc=USA;sourceid=1;ASname=none;ASdefdate=unknown;ASfullscan=unknown;$nothing")"
  kill "$pid"; wait "$pid" 2>/dev/null; pid=
  sed -i 's/VERSION="2.3"/VERSION="2.30"/' "$data/definitions.xml"
  start
  run
  check "wrong version: its message, exit 1, nothing uploaded" \
    bash -c '[[ $0 = 1 && -z $2 ]] && grep -q "Wrong XML version, 2.3 expected. 2.30 found." <<<"$1"' \
    "$status" "$err" "$(reports)"
  ;;
master)
  # The master file: a wrong access code is refused and the audit stops without
  # uploading; a cancel while it downloads stops the audit too. Neither leaves the
  # definitions files behind.
  gone() { ! ls "$work"/velmora-audit-*/{definitions.xml,xx1.zip,masters.mst,Masters.const} 2>/dev/null; }
  start
  AUDIT_ACCESS_CODE='abcdefgh^^^^ijklmnop' run
  check "wrong access code: exit 1, nothing uploaded" bash -c '[[ $0 = 1 && -z $1 ]]' "$status" "$(reports)"
  check "wrong access code: the service refused it" grep -q 'oc=56.*-> 403' "$work/svc.err"
  check "wrong access code: no definitions files left" gone
  kill "$pid"; wait "$pid" 2>/dev/null; pid=
  start --fault slow --fault-on 56 --slow-ms 4000
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base "$audit" --console --no-browser >"$work/out" 2>"$work/err" </dev/null &
  apid=$!
  # The second "Updating" status comes right before the master download.
  for _ in $(seq 200); do [[ $(grep -c Updating "$work/err") == 2 ]] && break; sleep 0.05; done
  sleep 1
  kill -INT "$apid"
  wait "$apid"; status=$?; apid=
  check "cancel during the master download: exit 2, nothing uploaded" \
    bash -c '[[ $0 = 2 && -z $1 ]]' "$status" "$(reports)"
  check "cancel: no definitions files left" gone
  ;;
cancel)
  # Ctrl-C without a terminal cancels at once; before the sweep nothing is uploaded.
  start
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base "$audit" --console --no-browser >"$work/out" 2>"$work/err" </dev/null &
  apid=$!
  for _ in $(seq 100); do grep -q AntiSpy "$work/err" && break; sleep 0.05; done
  started=$(date +%s%N)
  kill -INT "$apid"
  wait "$apid"; status=$?; apid=
  elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
  check "cancelled during detection: exit 2 within a second ($elapsed ms)" \
    bash -c '[[ $0 = 2 && $1 -lt 1000 ]]' "$status" "$elapsed"
  check "cancelled: nothing uploaded, no results page" \
    bash -c '[[ -z $0 ]] && ! grep -q Results "$1"' "$(reports)" "$work/out"
  ;;
second)
  # A second copy for the same user beeps and leaves; the first goes on undisturbed.
  start --fault slow --fault-on 3 --slow-ms 3000
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base "$audit" --console --no-browser >"$work/out" 2>"$work/err" </dev/null &
  apid=$!
  sleep 0.5
  AUDIT_SERVICE=$base "$audit" --console --no-browser >"$work/out2" 2>"$work/err2" </dev/null
  status=$?
  check "second copy: exit 0 with a bell and nothing else" \
    bash -c '[[ $0 = 0 && $(cat "$1") = $'"'"'\a'"'"' && ! -s $2 ]]' "$status" "$work/err2" "$work/out2"
  wait "$apid"; status=$?; apid=
  check "first copy: completes" test "$status" = 0
  check "first copy: one report" test "$(reports | wc -l)" = 1
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
finish
