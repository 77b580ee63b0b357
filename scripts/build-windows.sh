#!/usr/bin/env bash
# Builds the Windows program on Debian: a static, stripped kestrova-desktop-bridge.exe
# cross-compiled with MinGW-w64 into build-windows/, and the zip a user downloads
# (build-windows/kestrova-desktop-bridge-windows.zip: the .exe and a README.txt).
# Installs the cross compiler (and Wine, which the tests use) when they are missing.
#   KESTROVA_TESTS=ON scripts/build-windows.sh   also builds the Windows test programs
set -euo pipefail
cd "$(dirname "$0")/.."

tests="${KESTROVA_TESTS:-OFF}"
if [[ "$tests" == ON ]]; then
  scripts/install-deps.sh windows-test
else
  scripts/install-deps.sh windows
fi

build=build-windows
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS="$tests" -DKESTROVA_WERROR="$tests" >/dev/null
if [[ "$tests" == ON ]]; then
  ninja -C "$build" -j2
else
  ninja -C "$build" -j2 kestrova-desktop-bridge
fi

exe="$build/kestrova-desktop-bridge.exe"
# One file that runs on its own: it may import system DLLs only, never MinGW's runtime.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
system_dlls='^(KERNEL32|msvcrt|WS2_32|MSWSOCK|WINHTTP|IPHLPAPI|bcrypt|ADVAPI32|USER32|SHELL32|CRYPT32|ntdll)\.(dll|DLL)$'
while read -r dll; do
  if ! [[ "$dll" =~ $system_dlls ]]; then
    echo "$exe imports $dll, which is not a system DLL" >&2
    exit 1
  fi
done <<<"$imports"

zip_dir=$(mktemp -d)
trap 'rm -rf "$zip_dir"' EXIT
cp "$exe" "$zip_dir/"
cat >"$zip_dir/README.txt" <<'TEXT'
Kestrova Desktop Bridge for Windows

1. Double-click kestrova-desktop-bridge.exe. A console window opens and your browser
   shows the setup page at http://127.0.0.1:8765.
2. Follow the page. It shows how to prepare the Fire TV once (Settings > My Fire TV >
   About: select the TV's name 7 times to show Developer Options; then Developer
   Options > ADB debugging: On), finds the TV on your network, and installs the app you
   choose. Approve the question on the TV: tick "Always allow from this computer", then
   choose Allow.

Nothing else needs to be installed: the program is this one file, and it connects to the
Fire TV by itself with its built-in ADB connection. When Google's Android Platform Tools
(adb.exe) are found - beside this program, on the search path, or extracted in Downloads
or on the Desktop - the bridge uses them instead. Close the console window or press
Ctrl+C in it to stop the bridge.

Settings (optional environment variables):
  KESTROVA_ADB           which connection drives the TV: auto (the default: adb.exe when
                         found, otherwise the built-in one), built-in, or platform-tools
                         (adb.exe only; the page then shows how to get it when it is missing)
  KESTROVA_ADB_PATH      the adb.exe to use (a program: a .bat or .cmd file is refused)
  KESTROVA_RELAY_ORIGIN  the HTTPS address of the Kestrova relay
TEXT
sed -i 's/$/\r/' "$zip_dir/README.txt"
rm -f "$build/kestrova-desktop-bridge-windows.zip"
(cd "$zip_dir" && python3 -m zipfile -c "$OLDPWD/$build/kestrova-desktop-bridge-windows.zip" \
  kestrova-desktop-bridge.exe README.txt)
echo "Built $exe ($(stat -c %s "$exe") bytes, imports: $(echo $imports))"
echo "Built $build/kestrova-desktop-bridge-windows.zip"
