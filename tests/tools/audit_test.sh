#!/usr/bin/env bash
# velmora-audit run on the console as a user would, against product-service and the
# sample target: one case per run (audit_test.sh AUDIT SERVICE SAMPLES MASTERS CASE;
# MASTERS is a folder holding the master file built from the sample spy definitions).
set -u
audit=$1 svc=$2 samples=$3 masters=$4 case=$5
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
clean_up_at_exit

# Each case has its own private folder, so that parallel cases neither share the
# definitions files nor see each other as a second copy of the program.
unset XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY AUDIT_URL POST_HOST POST_PATH AUDIT_LANG AUDIT_LOC
unset LC_ALL LC_MESSAGES
export TMPDIR=$work AUDIT_TARGET=$samples/target
data=$work/data
mkdir -p "$data"
cp "$samples/definitions.xml" "$data/definitions.xml"
cp "$masters/masters.mst" "$data/masters.mst"
# The sweep piece of the sample target: the spies whose traces are planted in it, in
# the order the sweep found them; and the piece of a target where nothing is found.
sweep='Adw0=VM-0001;NAdw0=Velvet Tracker;Tro0=VM-0002;NTro0=Amber Lantern;Sys0=VM-0003;NSys0=Copper Kite;Spy0=VM-0004;NSpy0=Dusk Sparrow;Adw1=VM-0005;NAdw1=Ember Relay;Adw2=VM-0009;NAdw2=Indigo Popper;adcount=3;sccount=1;smcount=1;thcount=1;'
nothing='adcount=0;sccount=0;smcount=0;thcount=0;'
# The anti-spyware piece of the sample target, whose sample product is installed.
as='ASname=Quillfern SpyWarden;ASdefdate=6/1/2004;ASfullscan=6/20/2004;'

# start ARGS...: product-service on a free port; sets $base
start() { start_service --data "$data" --print-reports "$@"; }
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
  : >"$work/svc.out.old"; mv "$work/svc.out" "$work/svc.out.old"; stop_service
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
  stop_service
  start --fault no-key --fault-on upload
  run
  check "answer without key=: the message with its first 30 characters" \
    matches "$err" "^Data return read not valid\. $hint \(.{1,30}\)$"
  check "answer without key=: key=failed in the results address, exit 1" \
    bash -c '[[ $0 = 1 ]] && grep -q "key=failed&rc=1&sid=0$" <<<"$1"' "$status" "$out"
  ;;
detection)
  # A target without any product, and definitions of the wrong version. The bare
  # description has no processes: the empty environment's would be the host's, where
  # another test's stand-in scanner may be running.
  printf 'user alice S-1-5-21-0-0-0-1000\n' >"$work/bare.target"
  start
  AUDIT_TARGET=$work/bare.target run
  check "no product: none and unknown dates" test "$(reports)" = \
    "$(with_checksum "data=rc=1;sid=0;lang=en;loc=USA;sourceid=1;ASname=none;ASdefdate=unknown;ASfullscan=unknown;$nothing")"
  stop_service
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
  stop_service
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
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base interrupt_at AntiSpy 0 "$audit" --console --no-browser
  check "cancelled during detection: exit 2 within a second ($elapsed ms)" \
    bash -c '[[ $0 = 2 && $1 -lt 1000 ]]' "$status" "$elapsed"
  check "cancelled: nothing uploaded, no results page" \
    bash -c '[[ -z $0 ]] && ! grep -q Results "$1"' "$(reports)" "$work/out"
  ;;
second)
  # A second copy for the same user beeps, says why and leaves; the first goes on
  # undisturbed.
  start --fault slow --fault-on 3 --slow-ms 3000
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base "$audit" --console --no-browser >"$work/out" 2>"$work/err" </dev/null &
  apid=$!
  sleep 0.5
  AUDIT_SERVICE=$base "$audit" --console --no-browser >"$work/out2" 2>"$work/err2" </dev/null
  status=$?
  check "second copy: exit 0 with a bell and one line saying why, nothing else" \
    bash -c '[[ $0 = 0 && $(cat "$1") = $'"'"'\avelmora-audit: another audit is already running for this user; this one ends'"'"' && ! -s $2 ]]' \
    "$status" "$work/err2" "$work/out2"
  wait "$apid"; status=$?; apid=
  check "first copy: completes" test "$status" = 0
  check "first copy: one report" test "$(reports | wc -l)" = 1
  ;;
neighbour)
  # Another local user got to the private folder's usual name first: the audit takes a
  # fresh folder of its own, leaves theirs alone and removes its own at the end.
  uid=$(id -u)
  taken=$work/velmora-audit-$uid
  start
  for kind in "open folder" "symlink" "plain file"; do
    rm -rf "$taken" "$work/theirs"
    case $kind in
    "open folder") mkdir -m 0755 "$taken" ;;
    symlink) mkdir -m 0700 "$work/theirs"; ln -s "$work/theirs" "$taken" ;;
    "plain file") echo theirs >"$taken" ;;
    esac
    before=$(stat -c '%F %a %U' "$taken")
    count=$(reports | wc -l)
    run
    check "$kind: exit 0, report uploaded" \
      bash -c '[[ $0 = 0 && $1 = $(($2 + 1)) ]]' "$status" "$(reports | wc -l)" "$count"
    check "$kind: left as it was" test "$(stat -c '%F %a %U' "$taken")" = "$before"
    check "$kind: the fresh folder is gone" bash -c '! ls -d "$0"-* 2>/dev/null' "$taken"
  done
  # Nowhere to make one: a clear refusal, never an abort.
  TMPDIR=$work/nowhere run
  check "no folder at all: exit 1 with the reason"     bash -c '[[ $0 = 1 ]] && grep -q "no private temporary folder can be made" <<<"$1"' "$status" "$err"
  ;;
server)
  # What the server says reaches the terminal only as plain text.
  start --fault hostile-key --fault-on upload
  run
  check "hostile key: no control character printed"     bash -c '! LC_ALL=C grep -q "[[:cntrl:]]" <<<"$0$1"' "$(tr -d '\n' <<<"$out")" "$(tr -d '\n' <<<"$err")"
  check "hostile key: percent-encoded in the results address"     matches "$out" '&key=%1B%5D0%3Bowned%07%1B%5B2J%0D%0AX-Forged%3A%20yes%9B31m%0A&rc=1&sid=0$'
  stop_service
  start --fault empty --fault-on 1
  run
  check "empty upload address: AU-1 and the cause, exit 1"     bash -c '[[ $0 = 1 ]] && grep -qx "AU-1" <<<"$1" && grep -qxF "The upload address query gave an empty answer: no collection server is known." <<<"$1"' \
    "$status" "$err"
  ;;
downloads)
  # Every failed download says why; a damaged master file is named as the download.
  for fault in cut redirect-loop huge; do
    start --fault "$fault" --fault-on 56
    run
    check "master $fault: its cause, exit 1, nothing uploaded" \
      bash -c '[[ $0 = 1 && -z $2 ]] && grep -q "^The spy definitions master file could not be downloaded: .*(curl error [0-9]*)\.$" <<<"$1"' \
      "$status" "$err" "$(reports)"
    stop_service
  done
  head -c 1000 "$masters/masters.mst" >"$data/masters.mst"
  start
  run
  check "damaged master: named as the download" \
    bash -c '[[ $0 = 1 ]] && grep -q "the downloaded master file \".*/velmora-audit-[0-9]*/masters.mst\" is not usable: it is damaged" <<<"$1" && ! grep -q "no usable master file" <<<"$1"' \
    "$status" "$err"
  stop_service
  cp "$masters/masters.mst" "$data/masters.mst"
  start --fault http500 --fault-on 3
  run
  check "HTTP 500 for the archive: QLO-2 naming the status" \
    bash -c 'grep -q "QLO-2" <<<"$0" && grep -q "the server answered HTTP 500 instead of the definitions archive" <<<"$0"' "$err"
  stop_service
  echo '<DEFINITIONS VERSION="2.3"><AVAPP>' >"$data/definitions.xml"
  start
  run
  check "not well-formed rules: DE-2 and the cause" \
    bash -c '[[ $0 = 1 ]] && grep -qx "DE-2" <<<"$1" && grep -q "^The definitions cannot be loaded: not well-formed XML: " <<<"$1"' "$status" "$err"
  check "not well-formed rules: nothing left behind" \
    bash -c '! ls "$0"/velmora-audit-*/{definitions.xml,xx1.zip,masters.mst,Masters.const} 2>/dev/null' "$work"
  ;;
ansi)
  # The report is a byte text of the target's ANSI code page (1252 here): the checksum
  # counts those bytes, and the results page shows the name as it was.
  sed -i 's|<APPNAMES>Quillfern SpyWarden</APPNAMES>|<APPNAMES>Quillférn SpyWarden</APPNAMES>|' "$data/definitions.xml"
  start
  run
  check "the name arrives in code page 1252" \
    bash -c 'grep -qF ";ASname=Quillf\xE9rn SpyWarden;" <<<"$0" && ! grep -qF "\xC3\xA9" <<<"$0"' "$(reports)"
  key=$(sed -n 's/.*&key=\([0-9a-f]*\)&.*/\1/p' <<<"$out")
  page=$(curl -s -D "$work/headers" "$base/disp0201.php?oc=2&key=$key")
  # The service checks the checksum on the bytes as they came.
  check "results page: the name in UTF-8, the checksum matching" \
    bash -c 'grep -qF "<td>Quillférn SpyWarden</td>" <<<"$0" && grep -q "(matches)" <<<"$0"' "$page"
  check "results page: its charset declared" grep -qi '^Content-Type: text/html; charset=utf-8' "$work/headers"
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
finish
