#!/usr/bin/env bash
# Sets up what is missing, builds the bridge (Release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF >/dev/null
ninja -C build-release kestrova-desktop-bridge
exec ./build-release/kestrova-desktop-bridge
