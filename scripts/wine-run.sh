#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator CTest puts in front of every Windows
# test program. The prefix comes from WINEPREFIX (scripts/test-windows.sh makes a
# throwaway one); Wine's own diagnostics stay quiet.
#
# Wine fails to start a program about once in a few thousand launches. That failure has a
# signature of its own: the program never ran, so not one byte reached either output, and
# wine64 exits with the status in wine_glitch_status below. Exactly that gets one more
# launch, with a note on standard error. A program that printed anything ran, and its
# failure stands; so does any other status.
set -uo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
: "${WINEPREFIX:?WINEPREFIX must name a prefix made for the tests}"
export WINEPREFIX
source "$(dirname "$0")/wine-glitch.sh"

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
launch() {
  /usr/lib/wine/wine64 "$@" >"$out" 2>"$err"
}

launch "$@"
status=$?
if wine_never_started "$status" "$out" "$err"; then
  echo "wine-run.sh: Wine did not start $1 (no output, status $status): launching it once more" >&2
  launch "$@"
  status=$?
fi
cat "$out"
cat "$err" >&2
exit "$status"
