#!/usr/bin/env bash
# The wall check itself: a clean small tree passes, and each kind of breach planted in
# it is found and named.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tools/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/app" "$work/platform/host" "$work/engine" "$work/tools"
printf '#include <string>\n#include "platform/Unicode.h"\n' >"$work/app/Good.cpp"
printf '#include <unistd.h>\n#include "platform/host/Target.h"\nauto p = "/proc/self";\n' \
  >"$work/platform/host/Host.cpp"
printf '#include "platform/host/Host.h"\n' >"$work/platform/Portable.cpp"
out=$(bash "$here/host_wall.sh" "$work")
check "a clean tree passes (host code and the portable platform may reach the host)" \
  test $? -eq 0

breach() { # breach FILE LINE EXPECTED-WORDS
  printf '%s\n' "$2" >"$work/$1"
  out=$(bash "$here/host_wall.sh" "$work")
  local rc=$?
  rm -f "$work/$1"
  check "found: $2" bash -c '[[ $0 -eq 1 ]] && grep -qF -- "$1" <<<"$2"' "$rc" "$1:1: $3" "$out"
}
breach app/Bad.cpp '#include <unistd.h>' 'operating-system header'
breach engine/Bad.h '#  include <sys/mman.h>' 'operating-system header'
breach platform/Bad.cpp '#include <spawn.h>' 'operating-system header'
breach app/Bad.cpp 'std::ifstream in("/proc/self/cmdline");' 'Linux path'
breach engine/Bad.cpp 'const char* d = "/dev/tty";' 'Linux path'
breach app/Bad.cpp '#include "platform/host/Target.h"' 'host layer header outside platform/'
breach app/Bad.cpp 'extern char** environ;' 'process environment block'
breach tools/Bad.cpp 'if (::realpath(p, buf))' 'POSIX call'
breach app/Bad.cpp 'const bool tty = isatty(2) != 0;' 'POSIX call'
breach app/Bad.cpp '    ::unlink(path.c_str());' 'POSIX file call'

printf '// see /proc/self/maps for why\n#include <cstdio>\nin.read(buf, 4); file.Kill(); w->write(x);\n' >"$work/app/Comment.cpp"
out=$(bash "$here/host_wall.sh" "$work")
check "comments, standard headers and members of the same name are no breach" test $? -eq 0
finish
