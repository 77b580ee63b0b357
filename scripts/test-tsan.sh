#!/usr/bin/env bash
# Builds the bridge and its tests with ThreadSanitizer and runs the tests that exercise
# concurrency: the operation slot, cancellation contexts, the scan workers, the HTTP
# server and its shutdown, the process runner, installs and relay downloads cancelled
# midway, and the real binary stopped by Ctrl+C while it works. Prints ctest's summary.
# End-to-end tests start the binary in network namespaces of their own: this needs root.
#   scripts/test-tsan.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_TSAN=ON >/dev/null
ninja -C "$build" -j2

suites=(
  App Context ScanADBNetworks ScanHandler PerformADBScan ServerTest ProcessRun DialTCP4
  ConnectAndInstall RunInstall RunShell UploadTest RelayDownload RelayChunks RelayHttps
  RelayInstall RelayInstallAccepted Startup Flows
)
pattern="^($(IFS='|'; echo "${suites[*]}"))\\."

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# ThreadSanitizer's shadow memory needs the older, narrower address-space layout.
run=()
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then
  run=(setarch "$(uname -m)" -R)
fi
# Under ThreadSanitizer every program runs several times slower, so a test with a tight
# time limit may miss it once on a busy machine; such a test gets a second run. A race
# report is never forgiven that way: any report in any run fails the script.
log="$build/tsan-tests.log"
set +e
"${run[@]}" ctest --test-dir "$build" -R "$pattern" --output-on-failure --timeout 300 -j 2 \
  --repeat until-pass:2 "$@" >"$log" 2>&1
status=$?
set -e
sed -n '/tests passed/,$p' "$log"
reports=$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)
echo "ThreadSanitizer reports: $reports (full output in $log)"
if ((reports > 0)); then
  grep -A12 'WARNING: ThreadSanitizer' "$log" | head -n 60
  exit 1
fi
exit "$status"
