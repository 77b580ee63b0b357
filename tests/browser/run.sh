#!/usr/bin/env bash
# Runs the setup page's browser tests: Debian's Chromium driven by playwright-core, against
# the real bridge from the build folder (KESTROVA_BUILD_DIR, default build-test), each test
# in a network namespace of its own, so this needs root (ip netns). Installs what is missing
# first: Node.js and npm (Debian's own, 18 on Debian 12), Chromium, and the npm packages of
# package-lock.json (playwright-core, axe-core). Exits non-zero when a test fails.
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

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[[ -x /usr/bin/chromium ]] || missing+=(chromium)
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# playwright-core 1.61 is the newest that still runs on Node 18, Debian 12's own.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 18)); then
  echo "Node.js 18 or later is needed for the browser tests; this is $(node --version)" >&2
  exit 1
fi

cd "$here"
# npm ci when the installed tree is missing or older than the lock file.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# One file at a time, one node process each: every test runs a bridge and a Chromium, and
# the machine has two cores. Node 18's test runner takes a file as it is, with none of the
# newer runner's concurrency flags. Its TAP output prints failures where they happen; the
# last line sums up the files.
passed=0
failed=0
failed_files=()
for file in *.test.mjs; do
  echo "# file: $file"
  if node --test "$file"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_files+=("$file")
  fi
done
if ((failed)); then echo "# failed files: ${failed_files[*]}"; fi
echo "files: $passed passed, $failed failed"
((failed == 0))
