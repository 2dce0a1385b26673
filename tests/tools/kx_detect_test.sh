#!/usr/bin/env bash
# kx detect: the sample definitions against the sample target, an empty target and
# damaged files.
set -u
kx=$1 samples=$2
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
defs=$samples/definitions.xml

out=$("$kx" --target "$samples/target" detect "$defs" 2>&1); rc=$?
check "sample target exits 0" test $rc -eq 0
check "version and product count" contains "$out" "(version 2.3, 5 products)"
has_block() { [[ "$1" == *"$2"* ]]; } # grep would match the lines one by one
check "installed product is a candidate" has_block "$out" \
  $'product:     Quillfern SpyWarden\n  evaluate:  0\n  INSTALLED: True [Boolean]'
check "it is a candidate" has_block "$out" $'  candidate: yes\n\nproduct:     Brackenmoor'
check "its definitions date" contains "$out" "  VIRUSDEF:  6/1/2004 [Date]"
check "its last full scan" contains "$out" "  LASTSCAN:  6/20/2004 14:30:00 [Date]"
check "EXISTS with a DEFAULT is false" contains "$out" "  INSTALLED: False [Boolean]"
check "missing INI file stays unassigned" contains "$out" "  INSTALLED: (unassigned)"
check "other categories are not listed" test "$(grep -c 'Corvalen' <<<"$out")" -eq 0
check "chosen product" contains "$out" "chosen:      Quillfern SpyWarden"
check "fragment" contains "$out" \
  "fragment:    ASname=Quillfern SpyWarden;ASdefdate=6/1/2004;ASfullscan=6/20/2004;"
check "the definitions file is kept" test -f "$defs"

out=$("$kx" --target "$samples/target" detect "$defs" --log 2>&1)
check "log shows the reference being solved" contains "$out" "    | Solving INSTALLED dependencies"
check "log shows missing registry values" contains "$out" \
  '    | NOT FOUND:Software\Brackenmoor\AntiSpy\Updates\SignatureDate'
check "every value has its handler" test "$(grep -c "Can't find a Value Handler" <<<"$out")" -eq 0
check "the unregistered automation object" contains "$out" \
  '    | *ERROR (Hollowmere.ShieldControl.DefinitionsDate): Exception "Invalid class string" with OLE call'

# The product read from files, logs and processes: its dates come from its logs, and it
# loses to the newer definitions of the first product.
out=$("$kx" --target "$samples/target" detect "$defs" 2>&1)
check "file and log product" has_block "$out" $'product:     Hollowmere SpyShield
  evaluate:  0
  INSTALLED: True [Boolean]
  VIRUSDEF:  5/18/2004 08:02:11 [Date]
  LASTSCAN:  5/23/2004 21:40:00 [Date]
  option:    SCANNERFILE: True [Boolean]
  option:    SCANNERTASK: False [Boolean]
  option:    DEFSOLE: Null
  option:    DEFSLOG: 5/18/2004 08:02:11 [Date]
  value:     LASTTHREATS: 0 [Int64]'
check "the older definitions keep the first product chosen" contains "$out" \
  "chosen:      Quillfern SpyWarden"

# A copy whose reports carry known dates and whose scanner file is gone, while a process
# of the scanner's name runs in that prefix: the wildcard takes the newest report, the
# task keeps the product installed.
copy=$work/target; cp -a "$samples/target" "$copy"
reports="$copy/drive_c/Program Files/Hollowmere/SpyShield/Reports"
touch -d '2004-05-25 09:30:00' "$reports/scan-20040509.rpt"
touch -d '2004-05-24 10:00:00' "$reports/scan-20040523.rpt"
rm "$copy/drive_c/Program Files/Hollowmere/SpyShield/shield.exe"
cp "$(command -v sleep)" "$copy/drive_c/hmshield.exe"
"$copy/drive_c/hmshield.exe" 30 & task=$!
for _ in $(seq 400); do [[ $(readlink "/proc/$task/exe") == "$(readlink -f "$copy/drive_c/hmshield.exe")" ]] && break; sleep 0.05; done
out=$("$kx" --target "$copy" detect "$defs" 2>&1)
kill "$task"; wait "$task" 2>/dev/null
check "newest report by its date" contains "$out" \
  '  value:     LASTREPORT: C:\Program Files\Hollowmere\SpyShield\Reports\scan-20040509.rpt [String]'
check "its last-write date in local time" contains "$out" "  value:     LASTREPORTDATE: 5/25/2004 09:30:00 [Date]"
check "running task found" contains "$out" "  option:    SCANNERTASK: True [Boolean]"
check "scanner file gone" contains "$out" "  option:    SCANNERFILE: False [Boolean]"
check "either makes it installed" has_block "$out" $'product:     Hollowmere SpyShield
  evaluate:  0
  INSTALLED: True [Boolean]'

out=$("$kx" --target "$samples/target" detect "$defs" --category antivirus 2>&1); rc=$?
check "no installed anti-virus exits 1" test $rc -eq 1
check "anti-virus product listed" contains "$out" "product:     Corvalen Virus Sentinel"

out=$("$kx" --target none detect "$defs" 2>&1); rc=$?
check "empty target exits 1" test $rc -eq 1
check "empty target fragment" contains "$out" \
  "fragment:    ASname=none;ASdefdate=unknown;ASfullscan=unknown;"

printf '<?xml version="1.0"?>\n<DEFINITIONS VERSION="2.30"><AVAPP/></DEFINITIONS>\n' >"$work/wrong.xml"
out=$("$kx" --target none detect "$work/wrong.xml" 2>&1); rc=$?
check "wrong version exits 2" test $rc -eq 2
check "wrong version message" contains "$out" "Wrong XML version, 2.3 expected. 2.30 found."

printf '<DEFINITIONS VERSION="2.3"><AVAPP>' >"$work/broken.xml"
out=$("$kx" --target none detect "$work/broken.xml" 2>&1); rc=$?
check "broken file exits 2" test $rc -eq 2
check "broken file message" contains "$out" "not well-formed"
head -c 200000 /dev/urandom >"$work/noise.xml"
out=$("$kx" --target none detect "$work/noise.xml" 2>&1); rc=$?
check "random bytes exit 2" test $rc -eq 2
# What is no file says so and exits 2; a FIFO is never opened (it would wait for a writer).
mkdir "$work/folder.xml"; mkfifo "$work/fifo.xml"
for what in "missing.xml:does not exist" "folder.xml:is a folder, not a file" \
            "fifo.xml:is a FIFO, not a regular file"; do
  out=$(timeout 20 "$kx" --target none detect "$work/${what%%:*}" 2>&1); rc=$?
  check "${what%%:*}: exit 2" test $rc -eq 2
  check "${what%%:*}: ${what#*:}" contains "$out" "cannot load \"$work/${what%%:*}\": it ${what#*:}"
done
out=$("$kx" --target none detect 2>&1); rc=$?
check "no file is a usage error" test $rc -eq 2
finish
