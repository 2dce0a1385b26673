#!/usr/bin/env bash
# Times a whole-process definitions load (defs_load load: TDefFile::Open of a master file
# and its constant part) against the same decoding done by a pipe of standard tools on
# the same LZMA stream: openssl enc -d (AES-128) | openssl enc -d -bf-cfb (Blowfish) |
# xz -dc --format=lzma. The pipe's input is the master body's LZMA layer enciphered with
# openssl's own AES and Blowfish modes, so each stage does real work on as many bytes as
# the layers hold. Runs alternate (A B A B ...) so that a drift of the machine's speed
# hits both; the medians of elapsed and CPU time (user + system; the pipe's three
# processes added up), their ratios and the peak memory of each side are printed.
#
#   bench/defs_load.sh DEFS_LOAD [RECORDS [STRINGS [RUNS]]]
#       (defaults 1500000 records, 1200000 strings of which 5 % in the constant part, 5 runs)
set -euo pipefail
bin=${1:?usage: defs_load.sh DEFS_LOAD [RECORDS [STRINGS [RUNS]]]}
records=${2:-1500000}
strings=${3:-1200000}
runs=${4:-5}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
timer=/usr/bin/time
[[ -x $timer ]] || { echo "defs_load.sh: needs $timer (Debian package time)" >&2; exit 2; }

"$bin" make "$work" "$records" "$strings" 5
aes_key=000102030405060708090a0b0c0d0e0f
bf_key=0f0e0d0c0b0a09080706050403020100
bf_iv=0001020304050607
bf=(-bf-cfb -provider legacy -provider default -K "$bf_key" -iv "$bf_iv")
openssl enc -e "${bf[@]}" -in "$work/body.lzma" |
  openssl enc -e -aes-128-ecb -K "$aes_key" -out "$work/body.enc"
decoded=$(xz -dc --format=lzma "$work/body.lzma" | wc -c)
echo "pipe input $(stat -c %s "$work/body.enc") bytes, decoding to $decoded bytes"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: >"$work/ours.ms"; : >"$work/pipe.ms"; : >"$work/ours.kib"; : >"$work/pipe.kib"
: >"$work/ours.cpu"; : >"$work/pipe.cpu"
fmt='%M %U %S'
kib() { awk '{ s += $1 } END { print s }' "$@"; }
cpu() { awk '{ s += $2 + $3 } END { printf "%.2f\n", s }' "$@"; }
for ((i = 0; i < runs; i++)); do
  start=$(now_ms)
  "$timer" -f "$fmt" -o "$work/m0" "$bin" load "$work" >/dev/null
  echo $(($(now_ms) - start)) >>"$work/ours.ms"
  kib "$work/m0" >>"$work/ours.kib"
  cpu "$work/m0" >>"$work/ours.cpu"

  start=$(now_ms)
  "$timer" -f "$fmt" -o "$work/m1" openssl enc -d -aes-128-ecb -K "$aes_key" -in "$work/body.enc" |
    "$timer" -f "$fmt" -o "$work/m2" openssl enc -d "${bf[@]}" |
    "$timer" -f "$fmt" -o "$work/m3" xz -dc --format=lzma >/dev/null
  echo $(($(now_ms) - start)) >>"$work/pipe.ms"
  # The stages run at the same time: their peaks add up.
  kib "$work/m1" "$work/m2" "$work/m3" >>"$work/pipe.kib"
  cpu "$work/m1" "$work/m2" "$work/m3" >>"$work/pipe.cpu"
done
ours=$(median <"$work/ours.ms")
pipe=$(median <"$work/pipe.ms")
ours_cpu=$(median <"$work/ours.cpu")
pipe_cpu=$(median <"$work/pipe.cpu")
echo "defs_load load: median ${ours} ms, CPU ${ours_cpu} s, peak $(median <"$work/ours.kib") KiB"
echo "pipe:           median ${pipe} ms, CPU ${pipe_cpu} s, peak $(median <"$work/pipe.kib") KiB (three processes)"
echo "decoded:        $((decoded / 1024)) KiB of the master body"
awk -v a="$ours" -v b="$pipe" -v c="$ours_cpu" -v d="$pipe_cpu" \
  'BEGIN { printf "ratio load/pipe: %.2f elapsed, %.2f CPU\n", a / b, c / d }'
