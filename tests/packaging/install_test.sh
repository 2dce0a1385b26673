#!/usr/bin/env bash
# cmake --install into a scratch prefix: the three programs, their manual pages (when the
# build makes them), the bash completion of kx, which must offer commands and each
# command's options, the copyright file, the samples and the product service's data,
# with which the installed programs run an audit of the installed sample target. Then
# the Debian package: stripped programs, their symbols in the debug package.
set -uo pipefail
build=$1
pages=${2:-} # "pages" when the build makes manual pages
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
work=$(mktemp -d)
prefix=$work/prefix
clean_up_at_exit
# quietly COMMAND...: runs it with its output kept back, shown only when it fails.
quietly() { "$@" >"$work/quiet" 2>&1 || { tail -20 "$work/quiet"; return 1; }; }

check "install succeeds" quietly cmake --install "$build" --prefix "$prefix"
for p in velmora-audit kx product-service; do
  check "bin/$p runs" quietly "$prefix/bin/$p" --help
done
# --version: the four-part version, then the window's text for it (major.minor.build).
version_re='^velmora-audit (([0-9]+)\.([0-9]+)\.[0-9]+\.([0-9]+)) \(Velmora Quillet Ver ([0-9.]+)\)$'
version=$("$prefix/bin/velmora-audit" --version)
check "velmora-audit --version: the build version and the window's" \
  bash -c '[[ $0 =~ $1 && ${BASH_REMATCH[5]} == "${BASH_REMATCH[2]}.${BASH_REMATCH[3]}.${BASH_REMATCH[4]}" ]]' \
  "$version" "$version_re"
[[ $version =~ $version_re ]] && build_version=${BASH_REMATCH[1]} window_version=${BASH_REMATCH[5]}

if [[ $pages == pages ]]; then
  for p in velmora-audit kx product-service; do
    page=$prefix/share/man/man1/$p.1
    check "man page of $p" grep -q "^\.TH \"\?${p^^}" "$page"
    check "$p: ENVIRONMENT and EXIT STATUS sections" \
      bash -c 'grep -q "^\.SH ENVIRONMENT" "$0" && grep -q "^\.SH \"EXIT STATUS\"" "$0"' "$page"
    # "Options:" is a section heading, not a line of the paragraph above it.
    check "$p: options under their own heading" \
      bash -c 'grep -q "^\.SH OPTIONS" "$0" && ! grep -q "^Options:" "$0"' "$page"
    # Every code the help's "Exit codes:" names has its entry in EXIT STATUS.
    codes=$("$prefix/bin/$p" --help | sed -n '/^Exit codes:/,/^$/p' | tr '\n' ' ' |
      grep -oE '(: |, )[0-9]+ ' | tr -dc '0-9\n ' | xargs)
    for code in $codes; do
      check "$p: exit status $code explained" \
        bash -c 'sed -n "/^\.SH \"EXIT STATUS\"/,/^\.SH /p" "$0" | grep -qx "\.B $1"' "$page" "$code"
    done
  done
  check "velmora-audit: the exit codes paragraph stands apart" \
    bash -c 'grep -B1 "^Exit codes:" "$0" | head -1 | grep -qx "\.PP"' "$prefix/share/man/man1/velmora-audit.1"
  check "velmora-audit: the page explains the window's name and version" \
    bash -c 'tr "\n" " " <"$0" | grep -q "Velmora Audit.*product text .*\"Velmora Quillet\""' "$prefix/share/man/man1/velmora-audit.1"
  check "kx: a usage over two lines stays one entry" \
    grep -q '^sweep .*hash\\-all.*json' "$prefix/share/man/man1/kx.1"
fi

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

copyright=$prefix/share/doc/velmora-audit/copyright
check "copyright file in the machine-readable format" \
  test "$(head -1 "$copyright" 2>/dev/null)" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
check "copyright covers every file with a licence" \
  bash -c 'grep -qx "Files: \*" "$0" && grep -A2 -x "Files: \*" "$0" | grep -q "^License: ."' "$copyright"

share=$prefix/share/velmora-audit
check "samples installed" test -f "$share/samples/spies.json" -a -f "$share/samples/definitions.xml" \
  -a -f "$share/samples/target/system.reg" -a -d "$share/samples/target/dosdevices/c:/WINDOWS"
check "service data: a valid master file" \
  quietly "$prefix/bin/kx" --target none defs check "$share/service-data/masters.mst"
check "service data: the sample product definitions" cmp -s "$share/service-data/definitions.xml" "$share/samples/definitions.xml"

# The installed programs alone: the service on the installed data, the audit of the
# installed sample target, which finds the sample product and the planted spies.
unset XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY AUDIT_URL POST_HOST POST_PATH AUDIT_LANG AUDIT_LOC
export TMPDIR=$work
svc=$prefix/bin/product-service
start_service --data "$share/service-data" --print-reports
LANG=en_US.UTF-8 AUDIT_SERVICE=$base AUDIT_TARGET=$share/samples/target \
  "$prefix/bin/velmora-audit" --console --no-browser >"$work/out" 2>"$work/err" </dev/null
status=$?
stop_service
report=$(sed -n 's/^report [0-9a-f]* from [0-9.]*: //p' "$work/svc.out")
check "installed audit of the installed samples: exit 0" test "$status" = 0
check "the installed service took its report" matches "$report" '^data=rc=1;sid=0;'
check "the report names the sample product and spies" \
  bash -c '[[ $0 == *"ASname=Quillfern SpyWarden;"* && $0 == *"NSpy0=Dusk Sparrow;"* ]]' "$report"
check "the console banner shows the window's version" \
  test "$(head -1 "$work/err")" = "Velmora Quillet  Ver ${window_version:-?}"
[[ $status == 0 && -n $report ]] || { echo "audit stderr:"; tail -5 "$work/err"; }

# The Debian package, made into a scratch folder as `cpack -G DEB` makes it.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  packages=$work/packages
  check "cpack makes the packages" quietly cpack -G DEB --config "$build/CPackConfig.cmake" -B "$packages"
  deb=$(ls "$packages"/velmora-audit_*.deb 2>/dev/null | head -1)
  ddeb=$(ls "$packages"/velmora-audit-dbgsym_*.ddeb 2>/dev/null | head -1)
  dpkg-deb -x "$deb" "$work/deb" 2>/dev/null
  for p in velmora-audit kx product-service; do
    check "package: $p stripped" \
      bash -c 'readelf -S "$0" >/dev/null && ! readelf -S "$0" | grep -qE "\.(debug_info|symtab) "' "$work/deb/usr/bin/$p"
  done
  check "package version is the build version" test "$(dpkg-deb -f "$deb" Version 2>/dev/null)" = "${build_version:-?}"
  check "package: copyright, samples and service data" test -f "$work/deb/usr/share/doc/velmora-audit/copyright" \
    -a -f "$work/deb/usr/share/velmora-audit/samples/target/system.reg" \
    -a -f "$work/deb/usr/share/velmora-audit/service-data/masters.mst"
  check "debug package: the programs' symbols" \
    test "$(dpkg-deb -c "$ddeb" 2>/dev/null | grep -c '/usr/lib/debug/\.build-id/.*\.debug$')" = 3
else
  echo "skip the Debian package: dpkg-deb or dpkg-shlibdeps is missing"
fi
finish
