#!/usr/bin/env bash
# Runs the setup page's browser tests: Debian's Chromium driven by playwright-core, against
# the real bridge from the build folder (KESTROVA_BUILD_DIR, default build-test), each test
# in a network namespace of its own, so this needs root (ip netns). Installs Chromium and
# the npm packages first when they are missing. Exits non-zero when a test fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${KESTROVA_BUILD_DIR:-build-test}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export KESTROVA_BUILD_DIR="$build"

if [[ ! -x "$build/kestrova-desktop-bridge" ]]; then
  echo "no bridge in $build: build it first (scripts/test.sh does)" >&2
  exit 1
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20 or later with npm is needed for the browser tests" >&2
  exit 1
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if [[ ! -x /usr/bin/chromium ]]; then
  echo "Installing: chromium"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends chromium
fi

cd "$here"
# npm ci when the installed tree is missing or older than the lock file.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# One test at a time: each runs a bridge and a Chromium, and the machine has two cores.
# The TAP reporter prints failures where they happen and ends with the summary.
exec node --test --test-concurrency=1 --test-reporter=tap
