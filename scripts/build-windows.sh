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
2. If the page says that Android Platform Tools are missing, download Google's
   "SDK Platform-Tools for Windows", extract the zip into your Downloads folder (or put
   adb.exe, AdbWinApi.dll and AdbWinUsbApi.dll beside this program), and start the
   bridge again.
3. On the Fire TV, turn on Network debugging (ADB debugging), then follow the page.

Nothing needs to be installed: the program is this one file. Close the console window
or press Ctrl+C in it to stop the bridge.

Settings (optional environment variables):
  KESTROVA_ADB_PATH      the adb.exe to use
  KESTROVA_RELAY_ORIGIN  the HTTPS address of the Kestrova relay
TEXT
sed -i 's/$/\r/' "$zip_dir/README.txt"
rm -f "$build/kestrova-desktop-bridge-windows.zip"
(cd "$zip_dir" && python3 -m zipfile -c "$OLDPWD/$build/kestrova-desktop-bridge-windows.zip" \
  kestrova-desktop-bridge.exe README.txt)
echo "Built $exe ($(stat -c %s "$exe") bytes, imports: $(echo $imports))"
echo "Built $build/kestrova-desktop-bridge-windows.zip"
