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

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# ThreadSanitizer's shadow memory needs the older, narrower address-space layout.
run=()
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then
  run=(setarch "$(uname -m)" -R)
fi
# The tests labelled "concurrency" (tests/CMakeLists.txt). Every suite that list names must
# have selected tests: a renamed suite would otherwise drop out of this run in silence.
listed=$("${run[@]}" ctest --test-dir "$build" -N -L concurrency)
missing=()
for suite in $(cat "$build/concurrency-suites.txt"); do
  grep -Eq "Test +#[0-9]+: ([^ ]*/)?$suite\." <<<"$listed" || missing+=("$suite")
done
if ((${#missing[@]} > 0)); then
  echo "concurrency suites that select no test: ${missing[*]}"
  exit 1
fi
# No second runs: a test that fails here failed, whatever the reason.
log="$build/tsan-tests.log"
set +e
"${run[@]}" ctest --test-dir "$build" -L concurrency --no-tests=error --output-on-failure \
  --timeout 300 -j 2 "$@" >"$log" 2>&1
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
