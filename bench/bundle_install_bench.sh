#!/usr/bin/env bash
# App bundle install into an emulated Fire TV: the bridge's built-in engine (the bundle read,
# the TV's facts asked, the parts for it chosen and streamed into one session) against
# Debian's `adb install-multiple` of the same parts, side by side in one run, both driving
# the same device emulator (tests/fakes/adb_emulator.py, no authentication) over loopback
# inside a network namespace of its own.
#
# The bundle: the test app's parts built by aapt (tests/apk/build_test_apks.py), grown with
# incompressible assets to about SIZE_MIB in all, packed as bundletool packs an .apks (the
# APKs stored). The emulator's TV takes the base, xhdpi, armeabi-v7a and en parts; the
# x86 and arm64 parts are in the bundle and never sent.
#
# Targets: at most 1.0 times adb's time; peak memory under 32 MiB.
# Environment: RUNS (default 3), SIZE_MIB (default 300), BENCH_BUILD_DIR (default
# build-bench, a Release build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-300}

if [[ ${KESTROVA_IN_NETNS:-} != 1 ]]; then
  echo "building (Release) in $build ..." >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_SANITIZE=OFF >/dev/null
  ninja -C "$build" -j2 bundle_install_bench >/dev/null
  # Everything below runs in a fresh network namespace: only its loopback exists.
  exec env KESTROVA_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bundle-bench-XXXXXX")
emu_pid=
export HOME="$work/home" ANDROID_ADB_SERVER_PORT=$((20000 + $$ % 20000))
mkdir -p "$HOME"
cleanup() {
  adb kill-server >/dev/null 2>&1 || true
  if [[ -n $emu_pid ]]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tests/apk/build_test_apks.py" "$root/tests/apk/fixtures" "$work/material" \
  /usr/share/android-framework-res/framework-res.apk >/dev/null
parts="$work/material/bundle/parts"
mkdir -p "$work/chosen"
python3 - "$parts" "$work" "$size_mib" <<'PY'
import os, sys, zipfile
parts, work, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
mib = 1024 * 1024
# Who gets what: the chosen parts carry the bulk, as a game's base and native code do.
grow = {"base": 0.62, "armeabi_v7a": 0.2, "xhdpi": 0.1, "en": 0.01,
        "x86": 0.04, "arm64_v8a": 0.03}
names = {"base": "splits/base-master.apk", "armeabi_v7a": "splits/base-armeabi_v7a.apk",
         "xhdpi": "splits/base-xhdpi.apk", "en": "splits/base-en.apk",
         "x86": "splits/base-x86.apk", "arm64_v8a": "splits/base-arm64_v8a.apk"}
chosen = ["base", "armeabi_v7a", "xhdpi", "en"]
with zipfile.ZipFile(os.path.join(work, "app.apks"), "w") as bundle:
    bundle.writestr("toc.pb", b"\x0a\x00")
    for part, share in grow.items():
        grown = os.path.join(work, "chosen" if part in chosen else "", part + ".apk")
        with zipfile.ZipFile(os.path.join(parts, part + ".apk")) as src, \
             zipfile.ZipFile(grown, "w") as dst:
            for info in src.infolist():
                dst.writestr(info, src.read(info.filename))
            dst.writestr(zipfile.ZipInfo("assets/bulk.bin"), os.urandom(int(size_mib * mib * share)),
                         compress_type=zipfile.ZIP_STORED)
        bundle.write(grown, names[part], compress_type=zipfile.ZIP_STORED)
PY
bundle_mib=$(( $(stat -c %s "$work/app.apks") / 1024 / 1024 ))
chosen_mib=$(( $(cat "$work"/chosen/*.apk | wc -c) / 1024 / 1024 ))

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
adb_times=() bridge_times=() bridge_rss=() adb_rss=()
for _ in $(seq "$runs"); do
  t0=$(now)
  /usr/bin/time -f %M -o "$work/adb.rss" adb -s "$target" install-multiple -r \
    "$work/chosen/base.apk" "$work/chosen/armeabi_v7a.apk" "$work/chosen/xhdpi.apk" \
    "$work/chosen/en.apk" >"$work/adb.out"
  t1=$(now)
  grep -q Success "$work/adb.out" || { echo "adb install-multiple failed: $(cat "$work/adb.out")" >&2; exit 1; }
  adb_times+=("$(calc "$t1 - $t0")")
  adb_rss+=("$(tail -n1 "$work/adb.rss")")

  t0=$(now)
  out=$("$build/bench/bundle_install_bench" "$target" "$work/app.apks") || {
    echo "built-in install failed: $out" >&2; exit 1; }
  t1=$(now)
  bridge_times+=("$(calc "$t1 - $t0")")
  bridge_rss+=("$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$out")")
  grep -q 'parts=4 ' <<<"$out" || { echo "the built-in engine chose other parts: $out" >&2; exit 1; }
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
max() { printf '%s\n' "$@" | sort -n | tail -n1; }
at=$(median "${adb_times[@]}")
bt=$(median "${bridge_times[@]}")
arss=$(max "${adb_rss[@]}")
brss=$(max "${bridge_rss[@]}")
commits=$(grep -c '"session committed"' "$work/events.jsonl")

echo "Bundle install: a $bundle_mib MiB .apks, $chosen_mib MiB of it for this TV (4 of 6 parts), into the device emulator over loopback, median of $runs runs ($commits sessions committed)"
printf '  adb install-multiple  %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB (client only; its server is another process)\n' \
  "$at" "$(calc "$chosen_mib / $at")" "$(calc "$arss / 1024")"
printf '  built-in engine       %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB (bundle read, facts asked, parts chosen)\n' \
  "$bt" "$(calc "$chosen_mib / $bt")" "$(calc "$brss / 1024")"
printf '  time ratio (built-in / adb): %.2f  (target <= 1.0)\n' "$(calc "$bt / $at")"
printf '  built-in peak memory: %.1f MiB  (target < 32 MiB)\n' "$(calc "$brss / 1024")"
echo "  runs (s): adb ${adb_times[*]} | built-in ${bridge_times[*]}"
