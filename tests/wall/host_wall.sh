#!/usr/bin/env bash
# The host wall: only platform/host/ may include operating-system headers, name Linux
# paths or reach into the host layer; everything else goes through the platform's
# portable interfaces. Prints every breach with its file and line; exit 1 when any.
#
#   host_wall.sh ROOT          check the tree at ROOT
set -uo pipefail
root=${1:?usage: host_wall.sh ROOT}
cd "$root" || exit 2

folders=(app engine defstore detection diskenum tools platform)

# The front ends' own units, which may keep what is truly theirs. None today: the
# terminal and signals go through platform/Console.h, the window through FLTK.
allowed=()

os_headers='unistd\.h|fcntl\.h|sys/[a-z_/]+\.h|spawn\.h|signal\.h|csignal|dlfcn\.h|pthread\.h|poll\.h|pwd\.h|grp\.h|termios\.h|dirent\.h|link\.h|elf\.h|execinfo\.h|mntent\.h|sched\.h|semaphore\.h|syslog\.h|netdb\.h|netinet/[a-z_]+\.h|arpa/[a-z_]+\.h|linux/[a-z_]+\.h|ftw\.h|glob\.h|fnmatch\.h|wordexp\.h|libgen\.h|mqueue\.h|aio\.h|err\.h|error\.h|malloc\.h|utmp\.h|ucontext\.h|setjmp\.h|iconv\.h|langinfo\.h|xlocale\.h'
rules=(
  "operating-system header|^[[:space:]]*#[[:space:]]*include[[:space:]]*<($os_headers)>"
  "Linux path|\"/(proc|run|dev|sys|tmp|etc|var|usr|home)(/|\")"
  "host layer header outside platform/|^[[:space:]]*#[[:space:]]*include[[:space:]]*\"platform/host/"
  "process environment block|\\benviron\\b"
  "POSIX call|(^|[^.>_[:alnum:]])(::)?(realpath|mkstemp|mkostemp|isatty|getpid|getppid|getuid|geteuid|kill|fork|execvp?e?|posix_spawnp?|mmap|munmap|sigaction|sigwait|pthread_[a-z_]+|syscall|dlopen|dlsym|dladdr|newlocale|uselocale|towupper_l|towlower_l|iconv_open|nl_langinfo)[[:space:]]*\\("
  "POSIX file call|::(open|read|write|close|unlink|rename|stat|lstat|fstat|fsync|ftruncate|lseek|pread|pwrite|chmod|fchmod|mkdir|rmdir|readlink)[[:space:]]*\\("
)

mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
                       -not -path 'platform/host/*' 2>/dev/null | sort)

checked=()
for file in "${files[@]}"; do
  skip=0
  for a in "${allowed[@]}"; do [[ $file == "$a" ]] && skip=1; done
  [[ $skip -eq 0 ]] && checked+=("$file")
done

breaches=0
for rule in "${rules[@]}"; do
  what=${rule%%|*}
  pattern=${rule#*|}
  [[ ${#checked[@]} -eq 0 ]] && break
  while IFS= read -r hit; do
    [[ -z $hit ]] && continue
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    # Comments may name anything.
    [[ $text =~ ^[[:space:]]*// ]] && continue
    # The host-header rule holds outside platform/ only: the portable platform code is
    # the one place that may call into the host layer.
    [[ $what == host\ layer* && $file == platform/* ]] && continue
    echo "$file:$line: $what: $text"
    breaches=$((breaches + 1))
  done < <(grep -nHE -- "$pattern" "${checked[@]}")
done

if [[ $breaches -ne 0 ]]; then
  echo "$breaches breach(es) of the host wall: move the code behind platform/host/"
  exit 1
fi
echo "host wall holds (${#checked[@]} files)"
