#!/usr/bin/env bash
# cmake --install into a scratch prefix: the three programs, their manual pages (when the
# build makes them) and the bash completion of kx, which must offer commands and each
# command's options.
set -uo pipefail
build=$1
pages=${2:-} # "pages" when the build makes manual pages
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

check "install succeeds" cmake --install "$build" --prefix "$prefix" >/dev/null
for p in velmora-audit kx product-service; do
  check "bin/$p runs" "$prefix/bin/$p" --help >/dev/null
  if [[ $pages == pages ]]; then
    check "man page of $p" grep -q "^\.TH \"\?${p^^}" "$prefix/share/man/man1/$p.1"
  fi
done

completion=$prefix/share/bash-completion/completions/kx
check "completion installed" test -f "$completion"
complete_words() { # complete_words WORD... (the last one is completed)
  (
    PATH=$prefix/bin:$PATH
    . "$completion"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kx
    printf '%s\n' "${COMPREPLY[@]}"
  )
}
check "commands complete" contains "$(complete_words kx sw)" sweep
check "options of the command" contains "$(complete_words kx sweep --ha)" --hash-all
check "options after --target" contains "$(complete_words kx --target /tmp ls --r)" --raw
check "no options of other commands" test -z "$(complete_words kx ps --hash)"
check "global options" contains "$(complete_words kx --ta)" --target
finish
