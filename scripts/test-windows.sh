#!/usr/bin/env bash
# Builds the Windows program and its tests (scripts/build-windows.sh) and runs them under
# Wine: the unit tests through the CTest emulator in a throwaway prefix, and the
# end-to-end tests (tests/e2e_wine/run.sh), each in a network namespace and a prefix of
# its own, which needs root (ip netns). Prints CTest's summary; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
KESTROVA_TESTS=ON scripts/build-windows.sh
built=$SECONDS

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=/usr/lib/wine/wineserver
scratch=$(mktemp -d /tmp/kestrova-wine-XXXXXX)
cleanup() {
  WINEPREFIX="$scratch/unit" "$wineserver" -k 2>/dev/null || true
  WINEPREFIX="$scratch/template" "$wineserver" -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# One fresh prefix made once; every test run works in a copy of it (hard links).
WINEPREFIX="$scratch/template" /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
WINEPREFIX="$scratch/template" "$wineserver" -w
# Wine links the profile's Downloads, Desktop and the like to the Linux home folder; tests
# put files there, so every prefix gets folders of its own instead.
for link in "$scratch/template/drive_c/users/$(id -un)"/*; do
  if [[ -L "$link" ]]; then rm "$link" && mkdir "$link"; fi
done
# A program that crashes ends at once instead of waiting in Wine's debugger.
WINEPREFIX="$scratch/template" /usr/lib/wine/wine64 reg add \
  'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f \
  </dev/null >/dev/null 2>&1
WINEPREFIX="$scratch/template" "$wineserver" -w
export KESTROVA_WINE_TEMPLATE="$scratch/template"

cp -al "$scratch/template" "$scratch/unit"
export WINEPREFIX="$scratch/unit"
# A server that stays up, and the prefix's own services started once: each test program
# then starts in a fraction of a second. Neither may hold CTest's output pipes open.
"$wineserver" -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 cmd.exe /c exit 0 </dev/null >/dev/null 2>&1

# No second runs here: Wine's start-up glitch, and only that, gets its second launch where
# it is recognised (scripts/wine-run.sh, tests/e2e_wine/run.sh).
status=0
ctest --test-dir build-windows --no-tests=error --output-on-failure --timeout 300 -j 2 ||
  status=$?
echo "Windows build and test times: build $((built - started)) s, tests $((SECONDS - built)) s"
exit "$status"
