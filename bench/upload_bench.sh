#!/usr/bin/env bash
# Upload throughput and peak memory of the bridge, side by side in one run with what a
# machine can do anyway with the same bytes:
#   cp      copying the APK file (the file system's own speed),
#   nginx   Debian's nginx storing the same multipart upload into a file, in two ways:
#           WebDAV PUT (the body goes to a temporary file and is renamed into place), and
#           its fastest body-to-file configuration, client_body_in_file_only with 64 KiB
#           body buffers, the request then proxied (without its body) to a stub that
#           answers 202 as the bridge does,
#   bridge  POST /api/install/upload, the page's own upload.
# All files live in one work directory, so every writer writes to the same file system.
# Everything runs inside a private network namespace of its own; only its loopback is used.
#
# Usage: bench/upload_bench.sh [--skip-bridge]
# Environment: KESTROVA_BRIDGE (default build/kestrova-desktop-bridge; use a Release build
# without sanitizers), RUNS (default 3, the median is reported), SIZE (default 524288000),
# BENCH_DIR (where the work directory is made; default $TMPDIR or /tmp).
# Targets: the bridge takes at most 1.2 times nginx's body-to-file time (and at most 1.5
# times its WebDAV time) and stays under 32 MiB peak resident memory. Beside the wall-clock
# times it prints the processor time each server spent on one upload (user and system, all
# its threads): on a machine shared with other work the wall clock wanders, the work done
# much less. The figures never fail the script.
set -euo pipefail

if [[ "${KESTROVA_BENCH_IN_NETNS:-}" != 1 ]]; then
  exec env KESTROVA_BENCH_IN_NETNS=1 unshare -n -- bash "$0" "$@"
fi
ip link set lo up

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BRIDGE=${KESTROVA_BRIDGE:-$ROOT/build/kestrova-desktop-bridge}
RUNS=${RUNS:-3}
SIZE=${SIZE:-524288000}
SKIP_BRIDGE=0
[[ "${1:-}" == "--skip-bridge" ]] && SKIP_BRIDGE=1

BRIDGE_ADDR=127.0.0.1:8765
NGINX_PORT=18080
STUB_PORT=18081
WORK=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kestrova-upload-bench.XXXXXX")
NGINX_PID=
BRIDGE_PID=

# Stops what this script started, by pid, and removes the work directory.
cleanup() {
  for pid in $BRIDGE_PID $NGINX_PID; do
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

log() { printf '%s\n' "$*" >&2; }
nowNs() { date +%s%N; }
peakKiB() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
seconds() { awk -v ns="$1" 'BEGIN {printf "%.3f", ns/1e9}'; }
rate() { awk -v ns="$1" -v b="$SIZE" 'BEGIN {printf "%.0f", b/1048576/(ns/1e9)}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k/1024}'; }
# Processor time (user and system, every thread) process $1 has used so far, in ns.
TICK_NS=$((1000000000 / $(getconf CLK_TCK)))
cpuNs() { awk -v t="$TICK_NS" '{printf "%.0f\n", ($14 + $15) * t}' "/proc/$1/stat"; }

# Waits up to 10 s for an HTTP answer of any status.
waitForHTTP() {
  local url=$1 host=$2
  for _ in $(seq 100); do
    if curl -s -o /dev/null -H "Host: $host" "$url"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# --- the APK: a ZIP signature, then incompressible bytes -------------------------------
APK=$WORK/game.apk
log "writing a $SIZE-byte APK-shaped file in $WORK"
{ printf 'PK\003\004'; head -c $((SIZE - 4)) /dev/urandom; } >"$APK"
cat "$APK" >/dev/null  # every contestant reads it from the page cache

FORM=(-F host=192.168.1.50 -F port=5555
      -F "apk=@$APK;filename=game.apk;type=application/vnd.android.package-archive")

# --- nginx: its own configuration, single process, started and stopped by pid ---------
mkdir -p "$WORK/nginx/dav" "$WORK/nginx/body" "$WORK/nginx/infile" "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $WORK/nginx/logs/error.log warn;
pid $WORK/nginx/nginx.pid;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  client_max_body_size 600m;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /dav/ {
      root $WORK/nginx;
      dav_methods PUT;
    }
    location /infile/ {
      client_body_temp_path $WORK/nginx/infile;
      client_body_in_file_only on;
      client_body_buffer_size 64k;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header X-Body-File \$request_body_file;
      proxy_pass http://127.0.0.1:$STUB_PORT;
    }
  }
  server {
    listen 127.0.0.1:$STUB_PORT;
    location / { return 202; }
  }
}
EOF
nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
waitForHTTP "http://127.0.0.1:$NGINX_PORT/" "127.0.0.1:$NGINX_PORT" || {
  log "nginx did not start:"; cat "$WORK/nginx/logs/error.log" >&2; exit 1; }

# --- the bridge ------------------------------------------------------------------------
TOKEN=
bridgeNote=
if [[ $SKIP_BRIDGE == 1 ]]; then
  bridgeNote="skipped (--skip-bridge)"
elif [[ ! -x "$BRIDGE" ]]; then
  bridgeNote="skipped: no bridge at $BRIDGE"
else
  if grep -q -a -m1 __asan_init "$BRIDGE"; then
    log "warning: $BRIDGE is built with sanitizers; its figures say little."
    log "         Build with -DCMAKE_BUILD_TYPE=Release -DKESTROVA_SANITIZE=OFF."
  fi
  mkdir -p "$WORK/bridge-tmp" "$WORK/bin"
  # The bridge would open a browser and drive adb: neither is wanted here. The stand-in
  # adb fails at once, so each accepted upload ends quickly and frees the slot.
  printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xdg-open"
  printf '#!/bin/sh\necho "error: no devices/emulators found"\nexit 1\n' >"$WORK/bin/adb"
  chmod +x "$WORK/bin/xdg-open" "$WORK/bin/adb"
  TMPDIR=$WORK/bridge-tmp KESTROVA_ADB_PATH=$WORK/bin/adb PATH=$WORK/bin:$PATH \
    "$BRIDGE" 2>"$WORK/bridge.log" &
  BRIDGE_PID=$!
  if ! waitForHTTP "http://$BRIDGE_ADDR/health" "$BRIDGE_ADDR"; then
    bridgeNote="skipped: the bridge did not answer on $BRIDGE_ADDR"
  else
    TOKEN=$(curl -s -H "Host: $BRIDGE_ADDR" "http://$BRIDGE_ADDR/" |
      sed -n 's/.*<meta name="csrf-token" content="\([0-9a-f]\{64\}\)".*/\1/p' | head -n1)
    [[ -n "$TOKEN" ]] || bridgeNote="skipped: no CSRF token on the page"
  fi
fi

# --- the runs ------------------------------------------------------------------------------
timeCp() {
  local t0 t1
  t0=$(nowNs)
  cp "$APK" "$WORK/cp-copy.apk"
  t1=$(nowNs)
  rm -f "$WORK/cp-copy.apk"
  echo $((t1 - t0))
}

# client_body_in_file_only: the body lands in a file that nginx keeps; it must hold the
# whole body, and it is removed before the next run.
timeNginxInFile() {
  local t0 t1 c0 answer stored
  c0=$(cpuNs "$NGINX_PID")
  t0=$(nowNs)
  answer=$(curl -sS -o /dev/null -w '%{http_code} %{size_upload}' "${FORM[@]}" \
    "http://127.0.0.1:$NGINX_PORT/infile/upload")
  t1=$(nowNs)
  stored=$(find "$WORK/nginx/infile" -type f -printf '%s\n' | head -n1)
  [[ $answer == "202 $stored" ]] || {
    log "nginx (in file) answered '$answer' and stored ${stored:-no} bytes"; return 1; }
  echo $(($(cpuNs "$NGINX_PID") - c0)) >>"$WORK/cpu-infile"
  find "$WORK/nginx/infile" -type f -delete
  echo $((t1 - t0))
}

timeNginx() {
  local t0 t1 answer stored
  t0=$(nowNs)
  answer=$(curl -sS -o /dev/null -w '%{http_code} %{size_upload}' -X PUT "${FORM[@]}" \
    "http://127.0.0.1:$NGINX_PORT/dav/upload.bin")
  t1=$(nowNs)
  stored=$(stat -c %s "$WORK/nginx/dav/upload.bin" 2>/dev/null || echo 0)
  # The whole body must have landed in the file, or the figure means nothing.
  [[ $answer == "201 $stored" || $answer == "204 $stored" ]] || {
    log "nginx answered '$answer' and stored $stored bytes"; return 1; }
  rm -f "$WORK/nginx/dav/upload.bin"
  echo $((t1 - t0))
}

# The install operation frees the slot and then removes its workspace as it ends, so once
# no workspace is left the previous upload's install is over.
waitForBridgeIdle() {
  for _ in $(seq 100); do
    compgen -G "$WORK/bridge-tmp/kestrova-bridge-*" >/dev/null || return 0
    sleep 0.1
  done
  return 1
}

timeBridge() {
  local t0 t1 c0 code
  for _ in $(seq 20); do
    waitForBridgeIdle || { log "the bridge stayed busy"; return 1; }
    c0=$(cpuNs "$BRIDGE_PID")
    t0=$(nowNs)
    code=$(curl -sS -o "$WORK/bridge-reply" -w '%{http_code}' \
      -H "Host: $BRIDGE_ADDR" -H "Origin: http://$BRIDGE_ADDR" -H "X-CSRF-Token: $TOKEN" \
      "${FORM[@]}" "http://$BRIDGE_ADDR/api/install/upload")
    t1=$(nowNs)
    # A 409 comes before a byte of the body is read: the last install was still ending.
    [[ $code == 409 ]] && { sleep 0.2; continue; }
    break
  done
  if [[ $code != 202 ]]; then
    log "the bridge answered $code: $(cat "$WORK/bridge-reply")"
    return 1
  fi
  echo $(($(cpuNs "$BRIDGE_PID") - c0)) >>"$WORK/cpu-bridge"
  echo $((t1 - t0))
}

cpTimes=() nginxTimes=() inFileTimes=() bridgeTimes=()
for run in $(seq "$RUNS"); do
  log "run $run of $RUNS"
  sync; cpTimes+=("$(timeCp)")
  sync; nginxTimes+=("$(timeNginx)")
  sync; inFileTimes+=("$(timeNginxInFile)")
  if [[ -z "$bridgeNote" ]]; then
    sync
    if t=$(timeBridge); then bridgeTimes+=("$t"); else bridgeNote="failed (see above)"; fi
  fi
done

cpNs=$(printf '%s\n' "${cpTimes[@]}" | median)
nginxNs=$(printf '%s\n' "${nginxTimes[@]}" | median)
inFileNs=$(printf '%s\n' "${inFileTimes[@]}" | median)
nginxPeak=$(peakKiB "$NGINX_PID")

echo
echo "upload of $SIZE bytes, median of $RUNS runs (work directory on $(df --output=source "$WORK" | tail -n1))"
printf '  %-22s %8s s  %6s MiB/s\n' "cp" "$(seconds "$cpNs")" "$(rate "$cpNs")"
printf '  %-22s %8s s  %6s MiB/s  peak RSS %s MiB\n' "nginx (WebDAV PUT)" \
  "$(seconds "$nginxNs")" "$(rate "$nginxNs")" "$(mib "$nginxPeak")"
inFileCpuNs=$(median <"$WORK/cpu-infile")
printf '  %-22s %8s s  %6s MiB/s  processor %s s\n' "nginx (body in file)" \
  "$(seconds "$inFileNs")" "$(rate "$inFileNs")" "$(seconds "$inFileCpuNs")"
if [[ -n "$bridgeNote" || ${#bridgeTimes[@]} -eq 0 ]]; then
  printf '  %-22s %s\n' "bridge" "${bridgeNote:-not measured}"
  exit 0
fi
bridgeNs=$(printf '%s\n' "${bridgeTimes[@]}" | median)
bridgePeak=$(peakKiB "$BRIDGE_PID")
bridgeCpuNs=$(median <"$WORK/cpu-bridge")
printf '  %-22s %8s s  %6s MiB/s  processor %s s  peak RSS %s MiB\n' "bridge (upload form)" \
  "$(seconds "$bridgeNs")" "$(rate "$bridgeNs")" "$(seconds "$bridgeCpuNs")" "$(mib "$bridgePeak")"
echo
awk -v b="$bridgeNs" -v n="$nginxNs" -v f="$inFileNs" -v c="$cpNs" -v p="$bridgePeak" \
  -v bc="$bridgeCpuNs" -v fc="$inFileCpuNs" 'BEGIN {
  r = b / n
  printf "bridge / nginx time: %.2f (target <= 1.50: %s)\n", r, (r <= 1.5 ? "met" : "MISSED")
  r = b / f
  printf "bridge / nginx body-in-file time: %.2f (target <= 1.20: %s)\n", r, (r <= 1.2 ? "met" : "MISSED")
  if (fc > 0) printf "bridge / nginx body-in-file processor time: %.2f\n", bc / fc
  printf "bridge / cp time:    %.2f\n", b / c
  printf "bridge peak memory:  %.1f MiB (target < 32 MiB: %s)\n", p / 1024, (p < 32768 ? "met" : "MISSED")
}'
