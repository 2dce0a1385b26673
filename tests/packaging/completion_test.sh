#!/usr/bin/env bash
# The bash completion of kx against the real `kx --help`: commands, then each command's
# sub-commands and its own options, option values, and file names only where a file is
# expected.
#   completion_test.sh KX COMPLETION-FILE
set -uo pipefail
kx=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
completion=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && mkdir out && touch spies.json old.json

# complete WORD...: the completions of the last word, sorted, on one line.
complete_words() {
  (
    . "$completion"
    COMP_WORDS=("$kx" "${@:2}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kx
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
  )
}
is() { # is WANTED WORD...
  local want=$1; shift
  local got
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || { echo "  \"$*\": got \"$got\", wanted \"$want\""; return 1; }
}
has() { # has WANTED WORD...: WANTED is among the completions
  local want=$1; shift
  [[ " $(complete_words "$@") " == *" $want "* ]] || { echo "  \"$*\": no \"$want\""; return 1; }
}

check "commands" is "defs detect" kx de
check "every listed command" bash -c 'for c in target reg folders defs detect ps lsp sweep ls lnk cache; do [[ " $1 " == *" $c "* ]] || exit 1; done' _ "$(complete_words kx '')"
check "options before the command" is "--help --target --user --version" kx --
check "--version" is "--version" kx --v
check "defs sub-commands, no files" is "build check dump find" kx defs ''
check "reg sub-commands, no files" is "load query" kx reg ''
check "a sub-command after --target" is "build check dump find" kx --target out defs ''
check "sub-command prefix" is "dump" kx defs du
check "defs dump options only" is "--json" kx defs dump spies.json --
check "defs check options only" is "--engine" kx defs check spies.json --
check "defs find options" is "--crc --name --name-only --path" kx defs find spies.json --
check "defs build: -o takes a folder" is "out" kx defs build spies.json -o ''
check "defs build: the source is a file" is "old.json out spies.json" kx defs build ''
check "reg load: a hive file" is "old.json out spies.json" kx reg load ''
check "reg query: a key, no files" is "" kx reg query ''
check "no options of other commands" is "" kx ps --hash
check "options of the command" is "--hash-all" kx sweep --ha
check "options after --target" is "--raw" kx --target out ls --r
check "sweep --defs takes a file" is "spies.json" kx sweep --defs sp
check "a free-text value offers nothing" is "" kx sweep --drives ''
check "--target takes a file or folder" is "old.json out" kx --target o
check "--user offers nothing" is "" kx --user ''
check "ls takes target paths, no host files" is "" kx ls ''
check "ls --exclude takes a target path" is "" kx ls C: --exclude ''
check "lnk takes files, repeatedly" is "old.json out spies.json" kx lnk a.lnk ''
check "a command without arguments" is "" kx target ''
check "cache options" is "--delete --profile" kx cache --
check "diff takes two files" is "old.json out" kx diff o
check "diff's second file" is "spies.json" kx diff old.json s
finish
