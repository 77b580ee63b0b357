#!/usr/bin/env bash
# Installs the Debian packages the bridge needs, only when something is missing.
#   install-deps.sh run    what building and running the bridge needs
#   install-deps.sh test   that, plus what the test suite needs
#   install-deps.sh windows        what cross-building the Windows program needs
#   install-deps.sh windows-test   that, plus what its tests under Wine need
set -euo pipefail

purpose="${1:-run}"
case "$purpose" in
  run | test)
    packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev
      libboost-url1.81-dev libcurl4-openssl-dev libssl-dev zlib1g-dev ca-certificates adb)
    ;;
  windows | windows-test)
    packages=(g++-mingw-w64-x86-64-posix wine64 wine cmake ninja-build libboost1.81-dev
      libboost-json1.81-dev libboost-url1.81-dev libz-mingw-w64-dev python3)
    ;;
  *)
    echo "usage: $0 [run|test|windows|windows-test]" >&2
    exit 2
    ;;
esac
if [[ "$purpose" == test ]]; then
  packages+=(googletest libgtest-dev libgmock-dev iproute2 openssl libssl-dev curl python3)
  # The APK reader's tests build real APKs with Android's own tool and compare with it.
  packages+=(aapt android-framework-res)
  # The browser tests need Node.js with npm; a machine that has its own keeps it.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
fi
if [[ "$purpose" == windows-test ]]; then
  # Beside the cross compiler the tests need a native one and the tools their runs use.
  packages+=(googletest g++ libssl-dev openssl curl iproute2)
  # The test APKs are built here, on the Linux side, and read by the tests under Wine.
  packages+=(aapt android-framework-res)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
