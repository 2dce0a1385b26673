#!/usr/bin/env bash
# Makes a fresh Wine prefix with wineboot and changes nothing in it: the CTest fixture
# wine_prefix, which the tests of real Wine registry files read and the Windows-tree
# generator copies. Run once per test run:
#   fresh_prefix.sh OUT     the prefix is OUT; its wineserver has ended when this ends
set -u
out=$1
. "$(dirname "$0")/lib.sh"
for tool in wine wineboot wineserver; do
  command -v $tool >/dev/null || { echo "$tool not installed (scripts/setup installs Wine)"; exit 1; }
done
export WINEPREFIX=$out WINEDEBUG=-all
# wineboot needs no display, and none should leave its settings in the registry.
unset DISPLAY WAYLAND_DISPLAY
[[ -d $out ]] && { wineserver -k 2>/dev/null || true; }
rm -rf "$out"
mkdir -p "$(dirname "$out")"
started=$SECONDS
wine_try wineboot -i >/dev/null || exit 1
# The registry files are written when the server ends.
wineserver -w
for file in system.reg user.reg userdef.reg; do
  [[ -s $out/$file ]] || { echo "wineboot wrote no $file in $out"; exit 1; }
done
echo "fresh Wine prefix $out made in $((SECONDS - started)) s ($(wine --version))"
