#!/usr/bin/env bash
# Sets up what is missing, builds the bridge and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole suite (unit and end-to-end tests, and the
# fuzz targets' seed corpora), runs the concurrency tests again under ThreadSanitizer,
# then cross-builds the Windows program with its tests and runs them under Wine. End-to-end tests start the real binary, each in a network namespace
# of its own, so this needs root (ip netns).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=ON -DKESTROVA_WERROR=ON >/dev/null
ninja -C "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Unit, end-to-end and fuzz-corpus tests (labels unit, e2e, fuzz-replay); a run that
# selects no test is a failure, never a pass.
ctest --test-dir "$build" --no-tests=error --output-on-failure --timeout 300 -j 3

# The setup page in a real Chromium against the same binary.
KESTROVA_BUILD_DIR="$build" bash tests/browser/run.sh

# The tests that exercise concurrency again, built with ThreadSanitizer.
bash scripts/test-tsan.sh

# The Windows program (kestrova-desktop-bridge.exe, a static MinGW-w64 build) and its
# unit and end-to-end tests under Wine.
bash scripts/test-windows.sh
