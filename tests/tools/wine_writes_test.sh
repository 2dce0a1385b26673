#!/usr/bin/env bash
# Writes into a real Wine prefix. An audit that codes more than 149,999 name bytes leaves
# its file-name statistics in system.reg, replaced whole, and "wine reg query" reads them
# back; while a wineserver of the prefix runs, that save and the cookie stage's change to
# a URL cache index are refused with the reason, and both files stay as they are.
#   wine_writes_test.sh KX AUDIT SERVICE SAMPLES MASTERS [FRESH]
# FRESH is a fresh prefix made by wineboot (the fixture wine_prefix), copied when it is
# there; without it the test makes its own.
set -u
kx=$1 audit=$2 svc=$3 samples=$4 masters=$5 fresh=${6:-}
tools=$(dirname "$0")
. "$tools/lib.sh"
for tool in wineboot wine wineserver python3; do
  command -v $tool >/dev/null || { echo "$tool not installed"; exit 77; }
done
work=$(mktemp -d)
# Wine keeps its server folder below $TMPDIR: in the scratch folder, with the audit's files.
export WINEPREFIX=$work/prefix TMPDIR=$work/tmp WINEDEBUG=-all
mkdir -p "$TMPDIR"
trap 'wineserver -k 2>/dev/null; [[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
unset XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY AUDIT_URL POST_HOST POST_PATH AUDIT_LANG AUDIT_LOC
unset LC_ALL LC_MESSAGES AUDIT_TARGET

if [[ -n $fresh && -f $fresh/system.reg ]]; then
  cp -a "$fresh" "$WINEPREFIX"
  rm -f "$WINEPREFIX/wineserver" # the name of the fixture's server folder
else
  wineboot -i >"$work/wineboot.log" 2>&1 || { wineserver -k 2>/dev/null; wineboot -i >"$work/wineboot.log" 2>&1; } ||
    { echo "wineboot failed:"; tail -5 "$work/wineboot.log"; exit 77; }
fi
wineserver -w
fnc='HKLM\Software\Velmora\Kestrelix\FNC'
reg() { wine_try reg "$@" >/dev/null || exit 1; }
reg add 'HKCU\Software\Wine' /v Version /d winxp /f
# The table of an earlier run, which this one replaces: every count 1.
reg add "$fnc" /v Distribution /t REG_BINARY /d "$(printf '01000000%.0s' $(seq 256))" /f
wineserver -w
# Drive Z: is the host's root: only drive C is swept.
rm -f "$WINEPREFIX/dosdevices/z:"
# Names enough for the save on their own, 1500 of 110 bytes with the terminator, in a
# folder the sample definitions have the file stage walk (C:\windows\Dusk); below it a
# folder with names of the ANSI code page and one coded as UTF-16.
names=$WINEPREFIX/drive_c/windows/Dusk
python3 - "$names" <<'EOF'
import os, sys
os.makedirs(os.path.join(sys.argv[1], "Ünter Ordner"))
for i in range(1500):
    open(os.path.join(sys.argv[1], "Name-%04d-%s.txt" % (i, "x" * 96)), "w").close()
for name in ("Grüße.TXT", "Привет.txt"):
    open(os.path.join(sys.argv[1], "Ünter Ordner", name), "w").close()
EOF

data=$work/data
mkdir -p "$data"
cp "$samples/definitions.xml" "$masters/masters.mst" "$data/"
start_service --data "$data"
audit() { # the audit on the console; $status, $err
  LANG=en_US.UTF-8 AUDIT_SERVICE=$base AUDIT_TARGET=$WINEPREFIX "$audit" --console --no-browser \
    >"$work/out" 2>"$work/err" </dev/null
  status=$?
  err=$(cat "$work/err")
}
# The "Distribution" value as "wine reg query" shows it, in hexadecimal.
stored() { wine_try reg query "$fnc" /v Distribution | sed -n 's/^ *Distribution *REG_BINARY *//p'; }

# The counts the run must store: the walked folder's own name (its Windows path) and
# every name below it, per byte value. A name the ANSI code page holds counts its bytes
# there with ASCII letters lower-cased and a terminating 0; any other counts its lower-
# cased UTF-16 code units, low byte first. Printed as wine shows the value: 4 bytes a
# count, low byte first.
expected() {
  python3 - "$names" 'C:\windows\Dusk' <<'EOF'
import os, sys
counts = [0] * 256
names = [sys.argv[2]]
for folder, dirs, files in os.walk(sys.argv[1]):
    names += dirs + files
for name in names:
    if max(map(ord, name)) > 255:
        coded = name.lower().encode("utf-16-le")
    else:
        coded = name.encode("cp1252").lower() + b"\0"
    for b in coded:
        counts[b] += 1
print("".join(c.to_bytes(4, "little").hex().upper() for c in counts))
EOF
}
# The first byte values whose counts differ (STORED EXPECTED, in hexadecimal).
differences() {
  python3 -c 'import sys
a, b = (bytes.fromhex(x) for x in sys.argv[1:3])
count = lambda v, i: int.from_bytes(v[4 * i:4 * i + 4], "little")
bad = [i for i in range(256) if count(a, i) != count(b, i)]
for i in bad[:8]:
    print("  byte %d: %d stored, %d expected" % (i, count(a, i), count(b, i)))
print("  %d of 256 counts differ (%d bytes stored)" % (len(bad), len(a)))' "$1" "$2"
}

inode=$(stat -c %i "$WINEPREFIX/system.reg")
audit
check "audit exits 0" test "$status" = 0
check "no refusal" bash -c '! grep -q "changes not saved" <<<"$0"' "$err"
check "system.reg replaced by a new file" test "$(stat -c %i "$WINEPREFIX/system.reg")" != "$inode"
value=$(stored) want=$(expected)
check "wine reads the run's counts" test "$value" = "$want"
[[ $value == "$want" ]] || differences "$value" "$want"
wineserver -w

# The user's cookie folder holds an index whose two tracking cookies' files are gone:
# the cookie stage removes their entries.
"$kx" defs build "$samples/spies.json" -o "$work/defs" >/dev/null || exit 1
cookies=$("$kx" --target "$WINEPREFIX" folders | sed -n 's/^ *33  CSIDL_COOKIES  *//p')
cookies=${cookies#c:\\} cookies=$WINEPREFIX/drive_c/${cookies//\\//}
mkdir -p "$cookies"
python3 "$tools/make_index_dat.py" "$cookies/index.dat" --sample
cp "$cookies/index.dat" "$work/index.dat"
cp "$WINEPREFIX/system.reg" "$work/system.reg"

# A wineserver kept running for the prefix.
wineserver -p
refusal="is in use by a running wineserver"
audit
check "running server: audit exits 0" test "$status" = 0
check "running server: the save is refused with the reason" \
  matches "$err" "system\.reg: changes not saved: the Wine prefix \"$WINEPREFIX\" $refusal \(process [0-9]+\).*wineserver -k"
check "running server: system.reg unchanged" cmp -s "$WINEPREFIX/system.reg" "$work/system.reg"
out=$("$kx" --target "$WINEPREFIX" sweep --defs "$work/defs/masters.mst" --cookies 2>&1)
check "running server: the index change is refused with the reason" \
  matches "$out" "cannot change the URL cache index .*index\.dat\": the Wine prefix \"$WINEPREFIX\" $refusal \(process [0-9]+\)"
check "running server: index.dat unchanged" cmp -s "$cookies/index.dat" "$work/index.dat"

wineserver -k
wineserver -w
out=$("$kx" --target "$WINEPREFIX" sweep --defs "$work/defs/masters.mst" --cookies 2>&1)
check "server gone: no refusal" bash -c '! grep -q "$1" <<<"$0"' "$out" "$refusal"
check "server gone: the orphaned entries are removed" bash -c '! cmp -s "$0" "$1"' "$cookies/index.dat" "$work/index.dat"
finish
