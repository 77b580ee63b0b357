#!/usr/bin/env bash
# Reading an APK's details: inspect() against the tools a person would use, side by side
# in one run, on a ~500 MiB APK built here (aapt from the test fixture of a TV app, then
# 2,000 small assets and one 500 MiB stored asset added with Python's zipfile), and on
# Android's framework (a 31.8 MB resource table).
#   inspect       apk_inspect_bench (apk_inspect_bench.cpp): the median of RUNS calls in
#                 one process, and the peak resident memory they add over the idle process;
#   aapt badging  `aapt dump badging` on the same file (process included), with its peak;
#   unzip -l      `unzip -l`, which reads the central directory and nothing else.
# Target: inspect takes at most 50 ms and adds at most 8 MiB. The figures never fail the
# script, and it is never part of the test run.
# Environment: RUNS (default 15), BENCH_BUILD_DIR (default build-bench, a Release build
# without sanitizers), BENCH_DIR (where the work directory is made; default $TMPDIR or /tmp).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
RUNS=${RUNS:-15}
FRAMEWORK=/usr/share/android-framework-res/framework-res.apk

echo "building (Release) in $BUILD ..." >&2
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_SANITIZE=OFF \
  -DKESTROVA_TESTS=ON >/dev/null
ninja -C "$BUILD" -j2 apk_inspect_bench >/dev/null

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kestrova-apk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "building the test APKs with aapt ..." >&2
python3 "$ROOT/tests/apk/build_test_apks.py" "$ROOT/tests/apk/fixtures" "$work/apks" "$FRAMEWORK" \
  >/dev/null
echo "adding 2,000 assets and a 500 MiB one ..." >&2
python3 - "$work/apks/tv.apk" "$work/big.apk" <<'PY'
import os, shutil, sys, zipfile
src, dst = sys.argv[1:3]
shutil.copy(src, dst)
with zipfile.ZipFile(dst, "a") as z:
    for i in range(2000):
        z.writestr(zipfile.ZipInfo(f"assets/levels/{i:04}.dat"), os.urandom(512))
    info = zipfile.ZipInfo("assets/video.bin")
    info.compress_type = zipfile.ZIP_STORED
    with z.open(info, "w", force_zip64=True) as f:
        for _ in range(500):
            f.write(os.urandom(1 << 20))
PY

# Microseconds of one run of a command, its output discarded.
timeUs() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
us2ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us/1000}'; }
# Peak resident memory of a command in KiB (GNU time's %M).
peakKiB() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

report() {
  local name=$1 apk=$2 ours aapt_us unzip_us ours_ms aapt_ms unzip_ms
  ours=$("$BUILD/bench/apk_inspect_bench" "$apk" "$RUNS")
  ours_ms=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$ours")
  aapt_us=$(for _ in $(seq "$RUNS"); do timeUs aapt dump badging "$apk"; done | median)
  unzip_us=$(for _ in $(seq "$RUNS"); do timeUs unzip -l "$apk"; done | median)
  aapt_ms=$(us2ms "$aapt_us")
  unzip_ms=$(us2ms "$unzip_us")
  printf '%s (%s bytes)\n' "$name" "$(stat -L -c %s "$apk")"
  printf '  inspect       %8s ms   adds %s KiB peak   reads %s bytes\n' "$ours_ms" \
    "$(sed -n 's/.*added_peak_kib=\([0-9-]*\).*/\1/p' <<<"$ours")" \
    "$(sed -n 's/.*bytes_read=\([0-9]*\).*/\1/p' <<<"$ours")"
  printf '                found %s\n' "$(sed -n 's/.*bytes_read=[0-9]* //p' <<<"$ours")"
  printf '  aapt badging  %8s ms   peak %s KiB (whole process)\n' "$aapt_ms" \
    "$(peakKiB aapt dump badging "$apk")"
  printf '  unzip -l      %8s ms   peak %s KiB (whole process)\n' "$unzip_ms" \
    "$(peakKiB unzip -l "$apk")"
  awk -v o="$ours_ms" -v a="$aapt_ms" -v u="$unzip_ms" \
    'BEGIN {printf "  ratios        inspect/aapt %.2f, inspect/unzip -l %.2f\n", o/a, o/u}'
}

echo "median of $RUNS runs each; targets: inspect at most 50 ms and 8 MiB added"
report "500 MiB APK" "$work/big.apk"
report "Android framework" "$FRAMEWORK"
