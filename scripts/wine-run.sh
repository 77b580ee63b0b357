#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator CTest puts in front of every Windows
# test program. The prefix comes from WINEPREFIX (scripts/test-windows.sh makes a
# throwaway one); Wine's own diagnostics stay quiet.
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
: "${WINEPREFIX:?WINEPREFIX must name a prefix made for the tests}"
export WINEPREFIX
exec /usr/lib/wine/wine64 "$@"
