#!/usr/bin/env bash
# APK install into an emulated Fire TV: the bridge's built-in ADB engine against Debian's
# `adb install`, side by side in one run, both driving the same device emulator
# (tests/fakes/adb_emulator.py, no authentication) over loopback inside a network
# namespace of its own. A small program (adb_install_bench.cpp) runs the engine's install
# exactly as the upload install does and reports its peak resident memory.
#
# Targets: at most 1.0 times adb's time; peak memory under 32 MiB.
# Environment: RUNS (default 3), SIZE_MIB (default 100), BENCH_BUILD_DIR (default
# build-bench, a Release build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-100}

if [[ ${KESTROVA_IN_NETNS:-} != 1 ]]; then
  echo "building (Release) in $build ..." >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_SANITIZE=OFF >/dev/null
  ninja -C "$build" -j2 adb_install_bench >/dev/null
  # Everything below runs in a fresh network namespace: only its loopback exists.
  exec env KESTROVA_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-adb-bench-XXXXXX")
emu_pid=
export HOME="$work/home" ANDROID_ADB_SERVER_PORT=$((20000 + $$ % 20000))
mkdir -p "$HOME"
cleanup() {
  adb kill-server >/dev/null 2>&1 || true
  if [[ -n $emu_pid ]]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

{ printf 'PK\003\004'; head -c $((size_mib * 1024 * 1024 - 4)) /dev/urandom; } >"$work/app.apk"

python3 "$root/tests/fakes/adb_emulator.py" --host 127.0.0.1 --port 0 --no-auth \
  --event-log "$work/events.jsonl" >"$work/port" &
emu_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(awk '/^listening/ {print $2}' "$work/port")
target="127.0.0.1:$port"

adb start-server >/dev/null 2>&1
adb connect "$target" >/dev/null
for _ in $(seq 50); do [[ $(adb -s "$target" get-state 2>/dev/null) == device ]] && break; sleep 0.1; done

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
adb_times=() bridge_times=() bridge_rss=() adb_rss=() bridge_connect=()
for _ in $(seq "$runs"); do
  t0=$(now)
  /usr/bin/time -f %M -o "$work/adb.rss" adb -s "$target" install -r "$work/app.apk" >"$work/adb.out"
  t1=$(now)
  grep -q Success "$work/adb.out" || { echo "adb install failed: $(cat "$work/adb.out")" >&2; exit 1; }
  adb_times+=("$(calc "$t1 - $t0")")
  adb_rss+=("$(tail -n1 "$work/adb.rss")")

  t0=$(now)
  out=$("$build/bench/adb_install_bench" "$target" "$work/app.apk")
  t1=$(now)
  bridge_times+=("$(calc "$t1 - $t0")")
  bridge_rss+=("$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$out")")
  bridge_connect+=("$(sed -E 's/.*connect_seconds=([0-9.]+).*/\1/' <<<"$out")")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
max() { printf '%s\n' "$@" | sort -n | tail -n1; }
at=$(median "${adb_times[@]}")
bt=$(median "${bridge_times[@]}")
arss=$(max "${adb_rss[@]}")
brss=$(max "${bridge_rss[@]}")
installs=$(grep -c '"install received"' "$work/events.jsonl")

echo "APK install: $size_mib MiB into the device emulator over loopback, median of $runs runs ($installs installs received)"
printf '  adb install      %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB (client only; its server is another process)\n' \
  "$at" "$(calc "$size_mib / $at")" "$(calc "$arss / 1024")"
printf '  built-in engine  %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB\n' "$bt" "$(calc "$size_mib / $bt")" \
  "$(calc "$brss / 1024")"
printf '  time ratio (built-in / adb): %.2f  (target <= 1.0)\n' "$(calc "$bt / $at")"
printf '  built-in peak memory: %.1f MiB  (target < 32 MiB)\n' "$(calc "$brss / 1024")"
echo "  runs (s): adb ${adb_times[*]} | built-in ${bridge_times[*]}"
echo "  of which the built-in engine's own connect and handshake (adb's server had connected before): ${bridge_connect[*]}"
