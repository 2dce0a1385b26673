#!/usr/bin/env bash
# product-service run as the end-to-end tests use it: every endpoint over HTTP on the
# loopback interface, the stored report on its results page, and each fault option.
set -u
svc=$1
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/data
mkdir -p "$data" "$work/empty"
printf '<?xml version="1.0" encoding="utf-8"?>\n<definitions version="7">\n  <product name="Guard &amp; Co"/>\n</definitions>\n' >"$data/definitions.xml"
head -c 5000 /dev/urandom >"$data/masters.mst"
default_code='pqlmrtzw^^^^hvbnckdx'
kc_default='pqlmrtzw%5E%5E%5E%5Ehvbnckdx'
master_query='/disp0201.php?pc=99278&rc=4046&ps=R&oc=56&mjv=4&mnv=0&cd=&dcc=&drc=&mo=&sid=&lang=en&loc=USA&rsc=&kc='

# start NAME ARGS...: runs the service on a free port and sets $base; output in $work/NAME.*
start() {
  local name=$1; shift
  "$svc" --port 0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  base=
  for _ in $(seq 100); do
    base=$(sed -n 's|^listening on \(http://127\.0\.0\.1:[0-9][0-9]*\)$|\1|p' "$work/$name.out")
    [[ -n $base ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "service $name did not start:"; cat "$work/$name.err"
  return 1
}
# stop: SIGTERM, and the exit status of the service
stop() {
  kill -TERM "$pid"
  wait "$pid"
  local rc=$?
  pid=
  return $rc
}
# status URL [CURL ARGS...]: the HTTP status; the body goes to $work/body
status() { curl -s -o "$work/body" -w '%{http_code}' "$@"; }
zip_names() { python3 -c 'import sys, zipfile; print(",".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$1" 2>&1; }
with_checksum() { python3 -c 'import sys; b = sys.argv[1].encode("latin-1"); print(sys.argv[1] + "chk=" + str(sum(b[5:]) % 256), end="")' "$1"; }

# A report as the audit program sends it: two adware entries, one spy cookie, texts that
# must be escaped on the page, and the checksum computed as the client does.
report=$(with_checksum 'data=rc=4046;sid=0;lang=en;loc=USA;sourceid=1;ASname=Shield <Pro> & "Co";ASdefdate=3/14/2024;ASfullscan=never;Adw0=10234;NAdw0=<script>alert(1)</script>;Adw1=10577;NAdw1=Bonzi Buddy;Spy0=88001;NSpy0=Tracker'"'"'s cookie;adcount=2;sccount=1;smcount=0;thcount=0;')
post() { curl -s -o "$work/body" -w '%{http_code}' -H 'Content-Type:application/x-www-form-urlencoded' --data-binary "$1" "$2"; }

# --- the ordinary service ---------------------------------------------------------------
start main --data "$data" --print-reports --db "$work/reports.db" || exit 1
port=${base##*:}
check "start line names the port" matches "$(cat "$work/main.out")" "^listening on http://127\.0\.0\.1:[0-9]+$"
check "a full data folder brings no warning" test ! -s "$work/main.err"

# A second service on the same port is refused instead of sharing it with the first.
timeout 10 "$svc" --port "$port" --data "$data" >"$work/second.out" 2>"$work/second.err"; rc=$?
check "a port in use is refused: exit 2" test $rc -eq 2
check "... saying so" contains "$(cat "$work/second.err")" "port $port is in use"
check "... without listening" test ! -s "$work/second.out"

code=$(status "$base/disp0201.php?oc=1&pc=43001&mjv=4&mnv=0&rc=4046")
check "oc 1: status 200" test "$code" = 200
check "oc 1: host and path plus one trailing character" \
  cmp -s "$work/body" <(printf '127.0.0.1:%s/collect/upload.php\n' "$port")

code=$(curl -s -o "$work/defs.zip" -w '%{http_code} %{content_type}' "$base/disp0201.php?oc=3&pc=43001&mjv=4&mnv=0&rc=4046")
check "oc 3: a zip answer" test "$code" = "200 application/zip"
check "oc 3: the archive holds definitions.xml alone" test "$(zip_names "$work/defs.zip")" = definitions.xml
mkdir "$work/unz" && unzip -q "$work/defs.zip" -d "$work/unz"
check "oc 3: definitions.xml unpacks unchanged" cmp -s "$work/unz/definitions.xml" "$data/definitions.xml"

code=$(status "$base$master_query$kc_default&mst=1")
check "oc 56 with the access code: 200" test "$code" = 200
check "oc 56: the master file byte for byte" cmp -s "$work/body" "$data/masters.mst"
code=$(status "$base${master_query}pqlmrtzw%5E%5E%5E%5Ehvbnckdy&mst=1")
check "oc 56 with a wrong code: 403" test "$code" = 403
check "oc 56 with a wrong code: no file content" test "$(cat "$work/body")" = "forbidden: wrong access code"
code=$(status "$base/disp0201.php?oc=56&mst=1")
check "oc 56 without a code: 403" test "$code" = 403

code=$(post "$report" "$base/collect/upload.php")
key=$(cat "$work/body")
check "upload: status 200" test "$code" = 200
check "upload: the answer is key= and a key, nothing else" matches "$key" '^key=[0-9a-f]{16}$'
key=${key#key=}
check "upload: --print-reports shows the report" \
  contains "$(cat "$work/main.out")" "report $key from 127.0.0.1: $report"

code=$(curl -s -o "$work/page.html" -w '%{http_code} %{content_type}' "$base/disp0201.php?oc=2&pc=43001&mjv=4&mnv=0&rc=4046&key=$key&rc=4046&sid=0")
page=$(cat "$work/page.html")
check "oc 2: an HTML page" test "$code" = "200 text/html; charset=utf-8"
check "oc 2: first spy row, name escaped" \
  contains "$page" "<tr><td>1</td><td>Adware (Adw0)</td><td>10234</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td></tr>"
check "oc 2: second spy row" contains "$page" "<tr><td>2</td><td>Adware (Adw1)</td><td>10577</td><td>Bonzi Buddy</td></tr>"
check "oc 2: spy cookie row, quote escaped" \
  contains "$page" "<tr><td>3</td><td>Spy cookie (Spy0)</td><td>88001</td><td>Tracker&#39;s cookie</td></tr>"
check "oc 2: product name escaped" contains "$page" "<td>Shield &lt;Pro&gt; &amp; &quot;Co&quot;</td>"
check "oc 2: dates" contains "$page" "<th scope=\"row\">Definitions date</th><td>3/14/2024</td>"
check "oc 2: counts" contains "$page" "<th scope=\"row\">Adware (adcount)</th><td>2</td>"
check "oc 2: the checksum matches" matches "$page" "<td>[0-9]+ \(matches\)</td>"
check "oc 2: no report text reaches the page unescaped" \
  bash -c '! grep -qE "<script|<Pro>" "$1"' _ "$work/page.html"
style=$(sed -n 's|.*<style>\(.*\)</style>.*|\1|p' "$work/page.html")
check "oc 2: the raw report is a <pre> whose lines wrap" \
  bash -c 'grep -qF "<pre id=\"raw\">" "$1" && grep -qE "(^|})pre\{[^}]*white-space:pre-wrap" <<<"$2" &&
           grep -qE "(^|})pre\{[^}]*overflow-wrap:anywhere" <<<"$2"' _ "$work/page.html" "$style"
check "oc 2: a long word in a table cell wraps too" matches "$style" "(^|\})th,td\{[^}]*overflow-wrap:anywhere"

# A report in the client's ANSI code page (1252 unless told): stored byte for byte, its
# names shown as the client wrote them.
ansi=$(printf 'data=rc=1;sid=0;lang=de;loc=AUT;sourceid=1;ASname=Quillf\xe9rn;ASdefdate=never;ASfullscan=never;adcount=0;sccount=0;smcount=0;thcount=0;')
ansi="${ansi}chk=$(printf '%s' "${ansi#data=}" | od -An -tu1 -v | tr -s ' ' '\n' | awk '{s+=$1} END {print s % 256}')"
post "$ansi" "$base/collect/upload.php" >/dev/null
akey=$(sed -n 's/^key=//p' "$work/body")
check "code page 1252: stored byte for byte" contains "$(cat "$work/main.out")" "report $akey from 127.0.0.1: data=rc=1;sid=0;lang=de;loc=AUT;sourceid=1;ASname=Quillf\xE9rn;"
status "$base/disp0201.php?oc=2&key=$akey" >/dev/null
check "code page 1252: the page shows the name in UTF-8, checksum matching" \
  bash -c 'grep -qF "<td>Quillférn</td>" "$0" && grep -q "(matches)" "$0" && grep -qF "<th scope=\"row\">Code page</th><td>1252</td>" "$0"' "$work/body"

code=$(status "$base/disp0201.php?oc=2&key=0123456789abcdef")
check "oc 2 for an unknown key: 404" test "$code" = 404
code=$(status "$base/disp0201.php?oc=2&key=%3Cb%3E")
check "oc 2: a hostile key is escaped on the error page" \
  bash -c '[[ $0 = 404 ]] && grep -qF "&lt;b&gt;" "$1" && ! grep -qF "<b>" "$1"' "$code" "$work/body"
check "oc 2 without a key: 400" test "$(status "$base/disp0201.php?oc=2")" = 400
check "unknown oc: 404" test "$(status "$base/disp0201.php?oc=4")" = 404
check "no oc: 400" test "$(status "$base/disp0201.php?pc=43001")" = 400
check "other paths: 404" test "$(status "$base/definitions.xml")" = 404

# Many spies: past the 8 KiB at which form bodies are often cut off, well under 64 KiB.
big=$(with_checksum "data=rc=4046;sid=0;$(for i in $(seq 0 399); do printf 'Tro%d=%d;NTro%d=Trojan number %d;' $i $((50000 + i)) $i $i; done)adcount=0;sccount=0;smcount=0;thcount=400;")
post "$big" "$base/collect/upload.php" >/dev/null
bigkey=$(cat "$work/body")
check "upload of a report over 8 KiB: a key" matches "$bigkey" '^key=[0-9a-f]{16}$'
status "$base/disp0201.php?oc=2&$bigkey" >/dev/null
check "its results page lists all 400 spies" test "$(grep -c '^<tr><td>[0-9]*</td><td>Trojan horse' "$work/body")" = 400
check "its last spy is the last one sent" \
  contains "$(cat "$work/body")" "<tr><td>400</td><td>Trojan horse (Tro399)</td><td>50399</td><td>Trojan number 399</td></tr>"

code=$(post 'rc=4046;sid=0' "$base/collect/upload.php")
check "upload of a non-report: 400 without a key" \
  bash -c '[[ $0 = 400 ]] && ! grep -q "^key=" "$1"' "$code" "$work/body"
code=$(post "data=$(head -c 70000 /dev/zero | tr '\0' 'a')" "$base/collect/upload.php")
check "upload over 64 KiB: 413" test "$code" = 413
check "the service survives bad input" test "$(status "$base/disp0201.php?oc=1")" = 200

stop; rc=$?
check "SIGTERM: clean exit" test $rc -eq 0
check "SIGTERM: says it stopped" contains "$(cat "$work/main.err")" "product-service: stopped"

# --- reports kept in the database; a data folder without the files -------------------
# The port of the stopped service can be had again at once.
start again --port "$port" --data "$work/empty" --db "$work/reports.db" || exit 1
check "a restart takes the stopped service's port" test "${base##*:}" = "$port"
check "an empty data folder is named on start" \
  contains "$(cat "$work/again.err")" "the data folder $work/empty has no definitions.xml and no masters.mst: the definitions (oc=3) and the master file (oc=56) answer 404"
check "... with where to learn how to make it" contains "$(cat "$work/again.err")" 'README.md ("product-service") shows how'

check "a stored report outlives a restart" \
  bash -c '[[ $(curl -s -o "$1" -w "%{http_code}" "$2") = 200 ]] && grep -qF "<td>Bonzi Buddy</td>" "$1"' \
  _ "$work/body" "$base/disp0201.php?oc=2&key=$key"
check "oc 3 without definitions.xml: 404" test "$(status "$base/disp0201.php?oc=3")" = 404
check "oc 56 without masters.mst: 404" test "$(status "$base$master_query$kc_default&mst=1")" = 404
stop
start nodata || exit 1
check "no --data: said on start" contains "$(cat "$work/nodata.err")" "no --data folder: the definitions (oc=3) and the master file (oc=56) answer 404"
check "no --data: oc 3 is 404" test "$(status "$base/disp0201.php?oc=3")" = 404
stop

# --- refusal to listen beyond the loopback interface -----------------------------------
"$svc" --listen 0.0.0.0 --port 0 >"$work/remote.out" 2>"$work/remote.err"; rc=$?
check "a non-loopback address is refused" \
  bash -c '[[ $0 = 2 && ! -s $1 ]] && grep -q "not a loopback address" "$2"' $rc "$work/remote.out" "$work/remote.err"
"$svc" --fault bogus >/dev/null 2>"$work/bogus.err"; rc=$?
check "an unknown fault name is refused" \
  bash -c '[[ $0 = 2 ]] && grep -q "unknown fault" "$1"' $rc "$work/bogus.err"
timeout 10 "$svc" --data "$work/nowhere" >/dev/null 2>"$work/nowhere.err"; rc=$?
check "a --data folder that does not exist is refused" \
  bash -c '[[ $0 = 2 ]] && grep -qF -- "--data $1: no such folder" "$2"' $rc "$work/nowhere" "$work/nowhere.err"
version=$("$svc" --version); rc=$?
check "--version: the program's version" bash -c '[[ $0 = 0 ]] && [[ $1 =~ ^product-service\ [0-9]+\.[0-9]+ ]]' $rc "$version"

# --- --once, and the access code from the environment ----------------------------------
AUDIT_ACCESS_CODE='abcdefgh^^^^ijklmnop' start once --data "$data" --once || exit 1
check "AUDIT_ACCESS_CODE sets the code" test "$(status "$base${master_query}abcdefgh%5E%5E%5E%5Eijklmnop&mst=1")" = 200
check "AUDIT_ACCESS_CODE replaces the built-in code" test "$(status "$base$master_query$kc_default&mst=1")" = 403
post "$report" "$base/collect/upload.php" >/dev/null
check "--once: the report is answered" matches "$(cat "$work/body")" '^key=[0-9a-f]{16}$'
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
check "--once: the service ends by itself" bash -c '! kill -0 $0 2>/dev/null' "$pid"
wait "$pid"; rc=$?; pid=
check "--once: clean exit" test $rc -eq 0

# --- faults ------------------------------------------------------------------------------
start f500 --data "$data" --fault http500 || exit 1
check "http500: oc 1" test "$(status "$base/disp0201.php?oc=1")" = 500
check "http500: oc 3" test "$(status "$base/disp0201.php?oc=3")" = 500
check "http500: oc 56" test "$(status "$base$master_query$kc_default&mst=1")" = 500
check "http500: upload, no key" \
  bash -c '[[ $0 = 500 ]] && ! grep -q "^key=" "$1"' "$(post "$report" "$base/collect/upload.php")" "$work/body"
stop

start f500on3 --data "$data" --fault http500 --fault-on 3 || exit 1
check "--fault-on 3: oc 3 fails" test "$(status "$base/disp0201.php?oc=3")" = 500
check "--fault-on 3: oc 1 still answers" test "$(status "$base/disp0201.php?oc=1")" = 200
check "--fault-on 3: upload still answers" test "$(post "$report" "$base/collect/upload.php")" = 200
stop

start fhtml --data "$data" --fault html-instead-of-zip || exit 1
code=$(curl -s -o "$work/defs.zip" -w '%{http_code} %{content_type}' "$base/disp0201.php?oc=3")
check "html-instead-of-zip: 200 with an HTML page" test "$code" = "200 text/html; charset=utf-8"
check "html-instead-of-zip: the body is an error page" contains "$(cat "$work/defs.zip")" "<!DOCTYPE html>"
check "html-instead-of-zip: not a zip" \
  python3 -c 'import sys, zipfile; sys.exit(zipfile.is_zipfile(sys.argv[1]))' "$work/defs.zip"
stop

start fnokey --data "$data" --fault no-key || exit 1
code=$(post "$report" "$base/collect/upload.php")
check "no-key: 200 without key=" bash -c '[[ $0 = 200 && -s $1 ]] && ! grep -q "^key=" "$1"' "$code" "$work/body"
check "no-key: the definitions still come" test "$(status "$base/disp0201.php?oc=3")" = 200
stop

start fslow --data "$data" --fault slow --slow-ms 1500 || exit 1
t0=$(date +%s%N)
curl -s -o "$work/slow.zip" "$base/disp0201.php?oc=3"; rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
check "slow: the transfer takes its time ($ms ms)" test "$ms" -ge 1300
check "slow: the archive still arrives whole" \
  bash -c '[[ $0 = 0 ]] && [[ $(python3 -c "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read(\"definitions.xml\").decode())" "$1") == *"Guard &amp; Co"* ]]' \
  $rc "$work/slow.zip"
stop

start fcut --data "$data" --fault cut || exit 1
curl -s -o "$work/cut.mst" "$base$master_query$kc_default&mst=1"; rc=$?
check "cut: the client sees a short transfer (curl 18)" test $rc -eq 18
check "cut: half of the master file arrives" test "$(stat -c %s "$work/cut.mst")" -eq 2500
check "cut: what arrives is the file's start" cmp -s "$work/cut.mst" <(head -c 2500 "$data/masters.mst")
curl -s -o "$work/cut.zip" "$base/disp0201.php?oc=3"; rc=$?
check "cut: the archive is cut too" bash -c '[[ $0 = 18 ]] && ! python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1])" "$1" 2>/dev/null' $rc "$work/cut.zip"
stop

finish
