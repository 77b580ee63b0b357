#!/usr/bin/env bash
# Relay-code install with the download and the TV transfer overlapped, against each step
# alone and against the two one after the other, in one run. Three network namespaces of
# this script's own, joined by veth pairs, each link shaped to the same rate with tbf:
#
#   relay ns  fake relay (tests' scripted HTTPS relay, a generated APK) on 10.231.1.1,
#             its egress towards the bridge shaped on its veth end
#   bridge ns the bridge and the contestants below; its egress towards the TV shaped on
#             its veth end (the script runs here; only its own loopback and veths exist)
#   TV ns     the device emulator (tests/fakes/adb_emulator.py, no authentication) on
#             10.231.2.1:5555
#
# Contestants, RUNS times in turn, median reported:
#   (a) relay download  curl fetching the chunk URLs through the relay link into a file
#   (b) TV transfer     the built-in engine installing that file from disk through the TV
#                       link (adb_install_bench, as the upload install runs it)
#   (c) serial install  the relay client's download, then the built-in engine's install,
#                       one after the other in one process (relay_install_bench): the same
#                       code as the bridge's, so (d) against (c) shows the overlap alone
#   (d) bridge install  the Release bridge with the built-in engine (KESTROVA_ADB=built-in,
#                       no adb on its PATH): POST /api/install/code as the page sends it,
#                       until /api/status says success; with its peak resident memory
#
# Targets: d / max(a, b) at most 1.15; the bridge's peak memory under 32 MiB. The figures
# never fail the script; only a setup error or a failed install does.
# Environment: RUNS (default 3), RATE (Mbit/s of each link, default 80), SIZE_MIB (default
# 200), BENCH_BUILD_DIR (default build-bench, a Release build without sanitizers).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}

if [[ "${KESTROVA_PIPE_BENCH_INNER:-}" != 1 ]]; then
  echo "building (Release) in $BUILD ..." >&2
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_SANITIZE=OFF \
    -DKESTROVA_TESTS=ON "${launcher[@]}" >/dev/null
  ninja -C "$BUILD" -j2 kestrova-desktop-bridge fake_relay adb_install_bench \
    relay_install_bench kestrova_test_apks >/dev/null
  exec env KESTROVA_PIPE_BENCH_INNER=1 unshare -n -- bash "$0" "$@"
fi
ip link set lo up
export LC_ALL=C  # byte counts, not characters, for the status replies read below
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*'

RUNS=${RUNS:-3}
RATE=${RATE:-80}
SIZE_MIB=${SIZE_MIB:-200}
SIZE=$((SIZE_MIB * 1048576))
CHUNK=20971520
CHUNKS=$(((SIZE + CHUNK - 1) / CHUNK))
CODE=123456
RELAY_IP=10.231.1.1
TV_IP=10.231.2.1
TV_PORT=5555
TARGET=$TV_IP:$TV_PORT
BRIDGE_ADDR=127.0.0.1:8765
# A step that takes four times its time at the link's rate, plus a minute, has hung.
LIMIT=$(awk -v s="$SIZE" -v r="$RATE" 'BEGIN {printf "%d", 4 * s * 8 / (r * 1e6) + 60}')
NS_RELAY=kestrova-pipe-$$-relay
NS_TV=kestrova-pipe-$$-tv
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-pipe-bench.XXXXXX")
PIDS=()
BRIDGE_PID=
STEP_PID=
NAMESPACES=()

source "$ROOT/bench/lib/bridge_bench.sh"
die() { log "$*"; exit 1; }

# Stops what this script started, by pid, removes its namespaces and the work directory.
cleanup() {
  local pid ns
  for pid in $STEP_PID $BRIDGE_PID "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${NAMESPACES[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mbits() { awk -v ns="$1" -v b="$SIZE" 'BEGIN {printf "%.1f", b*8/1e6/(ns/1e9)}'; }

# --- the namespaces and the two shaped links ------------------------------------------
shape() { # NS DEV: egress of DEV in NS limited to RATE
  ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "${RATE}mbit" burst 64kb latency 50ms
}
for ns in "$NS_RELAY" "$NS_TV"; do
  ip netns add "$ns"
  NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
done
ip link add to-relay type veth peer name eth0 netns "$NS_RELAY"
ip link add to-tv type veth peer name eth0 netns "$NS_TV"
ip addr add 10.231.1.2/24 dev to-relay
ip addr add 10.231.2.2/24 dev to-tv
ip -n "$NS_RELAY" addr add "$RELAY_IP/24" dev eth0
ip -n "$NS_TV" addr add "$TV_IP/24" dev eth0
ip link set to-relay up
ip link set to-tv up
ip -n "$NS_RELAY" link set eth0 up
ip -n "$NS_TV" link set eth0 up
shape "$NS_RELAY" eth0
tc qdisc add dev to-tv root tbf rate "${RATE}mbit" burst 64kb latency 50ms

# --- a throwaway CA and a certificate for the relay's address -------------------------
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" -days 1 \
  -subj "/CN=Kestrova Pipeline Bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -keyout "$WORK/relay.key" -out "$WORK/relay.csr" -subj "/CN=$RELAY_IP" \
  2>/dev/null
printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$RELAY_IP" >"$WORK/relay.ext"
openssl x509 -req -in "$WORK/relay.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -days 1 -out "$WORK/relay.pem" -extfile "$WORK/relay.ext" 2>/dev/null
export SSL_CERT_FILE="$WORK/ca.pem"

# --- the relay and the TV -------------------------------------------------------------
# The generated APK starts with a real app's manifest, as real APKs do: the bridge judges the
# app from the first bytes and streams the rest while it downloads.
printf 'apk %s %s Bench App\nhead %s\n' "$CODE" "$SIZE" "$BUILD/test-apks/tv.head.bin" \
  >"$WORK/relay.script"
ip netns exec "$NS_RELAY" "$BUILD/tests/fake_relay" --host "$RELAY_IP" \
  --cert "$WORK/relay.pem" --key "$WORK/relay.key" --script "$WORK/relay.script" \
  --log "$WORK/relay.log" >"$WORK/relay.port" &
PIDS+=($!)
python3 "$ROOT/tests/fakes/adb_emulator.py" --help >/dev/null  # fails early without python3
ip netns exec "$NS_TV" python3 "$ROOT/tests/fakes/adb_emulator.py" --host "$TV_IP" \
  --port "$TV_PORT" --no-auth --event-log "$WORK/tv-events.jsonl" >"$WORK/tv.out" &
PIDS+=($!)
for _ in $(seq 200); do
  [[ -s $WORK/relay.port ]] && grep -q '^listening' "$WORK/tv.out" && break
  sleep 0.05
done
[[ -s $WORK/relay.port ]] || die "the fake relay did not start"
grep -q '^listening' "$WORK/tv.out" || die "the device emulator did not start"
ORIGIN="https://$RELAY_IP:$(head -n1 "$WORK/relay.port")"
curl -sS --fail --max-time 10 --cacert "$WORK/ca.pem" -o /dev/null "$ORIGIN/info/$CODE" ||
  die "the relay does not answer at $ORIGIN"

# --- the bridge: built-in engine, no adb anywhere on its PATH -------------------------
mkdir -p "$WORK/bin" "$WORK/bridge-tmp" "$WORK/bridge-home"
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
env -i TMPDIR="$WORK/bridge-tmp" HOME="$WORK/bridge-home" PATH="$WORK/bin" \
  KESTROVA_ADB=built-in KESTROVA_RELAY_ORIGIN="$ORIGIN" SSL_CERT_FILE="$WORK/ca.pem" \
  "$BUILD/kestrova-desktop-bridge" 2>"$WORK/bridge.log" &
BRIDGE_PID=$!
for _ in $(seq 200); do
  grep -q "setup page is ready" "$WORK/bridge.log" && break
  kill -0 "$BRIDGE_PID" 2>/dev/null || { cat "$WORK/bridge.log" >&2; die "the bridge exited"; }
  sleep 0.05
done
TOKEN=$(curl -s -H "Host: $BRIDGE_ADDR" "http://$BRIDGE_ADDR/" |
  sed -n 's/.*<meta name="csrf-token" content="\([0-9a-f]\{64\}\)".*/\1/p' | head -n1)
[[ -n $TOKEN ]] || { cat "$WORK/bridge.log" >&2; die "the bridge did not serve its page"; }
engine=$(curl -s -H "Host: $BRIDGE_ADDR" "http://$BRIDGE_ADDR/health")
[[ $engine == *built-in* ]] || die "the bridge does not run the built-in engine: $engine"

# --- the contestants; each sets ELAPSED to its nanoseconds -----------------------------
# step OUT COMMAND...: runs COMMAND in the background with its output in OUT and waits for
# it, so that a signal to this script is handled at once (the trap ends the step too).
# Returns the step's exit status.
step() {
  local out=$1 st=0
  shift
  "$@" >"$out" &
  STEP_PID=$!
  wait "$STEP_PID" || st=$?
  STEP_PID=
  return $st
}

# (a) The chunks through the relay link into $WORK/relay.apk, kept for (b).
timeDownload() {
  local t0 t1 id n urls=()
  for ((n = 0; n < CHUNKS; n++)); do urls+=("$ORIGIN/download/$CODE/chunk/$n"); done
  id=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  t0=$(nowNs)
  step "$WORK/relay.apk" curl -sS --fail --max-time "$LIMIT" --cacert "$WORK/ca.pem" \
    -H "X-Download-ID: $id" "${urls[@]}" || die "curl failed"
  t1=$(nowNs)
  [[ $(stat -c %s "$WORK/relay.apk") == "$SIZE" ]] || die "curl fetched a short APK"
  ELAPSED=$((t1 - t0))
}

# (b) That file from disk through the TV link.
timeTransfer() {
  local t0 t1
  t0=$(nowNs)
  step "$WORK/step.out" timeout "$LIMIT" "$BUILD/bench/adb_install_bench" "$TARGET" \
    "$WORK/relay.apk" || die "the built-in install failed: $(cat "$WORK/step.out")"
  t1=$(nowNs)
  ELAPSED=$((t1 - t0))
}

# (c) Download, then install, in one process; also sets SERIAL_DOWNLOAD and
# SERIAL_INSTALL, the nanoseconds of each step as the program measured them.
timeSerial() {
  local t0 t1 out
  t0=$(nowNs)
  step "$WORK/step.out" timeout "$LIMIT" "$BUILD/bench/relay_install_bench" "$ORIGIN" "$CODE" \
    "$TARGET" "$WORK/serial.apk" || die "the serial install failed: $(cat "$WORK/step.out")"
  t1=$(nowNs)
  out=$(<"$WORK/step.out")
  SERIAL_DOWNLOAD=$(sed -E 's/.*download_seconds=([0-9.]+).*/\1/' <<<"$out" |
    awk '{printf "%.0f", $1 * 1e9}')
  SERIAL_INSTALL=$(sed -E 's/.*install_seconds=([0-9.]+).*/\1/' <<<"$out" |
    awk '{printf "%.0f", $1 * 1e9}')
  ELAPSED=$((t1 - t0))
}

# (d) The bridge, from the POST until the status record says success. Notes whether a
# status record told the relay bytes received apart from the bytes sent to the TV (the
# overlapped install's record) in PIPELINED, in STREAM_START when the stream to the TV
# began and how much had come from the relay by then, and in RECEIVED_JUMP the largest
# rise of the bytes received between two polls.
timeBridge() {
  local t0 t1 answer state="" deadline received lastReceived=0
  t0=$(nowNs)
  answer=$(curl -sS -w ' %{http_code}' -H "Host: $BRIDGE_ADDR" -H "Origin: http://$BRIDGE_ADDR" \
    -H "X-CSRF-Token: $TOKEN" -H 'Content-Type: application/json' \
    --data "{\"code\":\"$CODE\",\"host\":\"$TV_IP\",\"port\":\"$TV_PORT\"}" \
    "http://$BRIDGE_ADDR/api/install/code")
  [[ $answer == *' 202' ]] || die "the bridge answered: $answer"
  exec 5<>"/dev/tcp/${BRIDGE_ADDR%:*}/${BRIDGE_ADDR#*:}"
  deadline=$((t0 + LIMIT * 1000000000))
  STREAM_START=
  while (($(nowNs) < deadline)); do
    status
    state=$STATUS
    if [[ $state =~ \"received\":([0-9]+) ]]; then
      PIPELINED=yes
      received=${BASH_REMATCH[1]}
      ((received - lastReceived > RECEIVED_JUMP)) && RECEIVED_JUMP=$((received - lastReceived))
      lastReceived=$received
      if [[ -z $STREAM_START && $state =~ \"done\":([1-9][0-9]*) ]]; then
        STREAM_START="$(($(nowNs) - t0)) $received"
      fi
    fi
    [[ $state == *'"state":"success"'* ]] && break
    if [[ $state == *'"state":"actionable_failure"'* || $state == *'"state":"indeterminate"'* ]]; then
      die "the bridge's install failed: $state"
    fi
    sleep 0.02
  done
  t1=$(nowNs)
  exec 5<&-
  [[ $state == *'"state":"success"'* ]] || die "no success within $LIMIT s: $state"
  # The workspace goes right after the slot is freed; the next run needs an idle bridge.
  for _ in $(seq 200); do
    compgen -G "$WORK/bridge-tmp/kestrova-bridge-*" >/dev/null || break
    sleep 0.01
  done
  ELAPSED=$((t1 - t0))
}

log "$SIZE_MIB MiB APK, both links shaped to $RATE Mbit/s, $RUNS runs"
aTimes=() bTimes=() cTimes=() cDownload=() cInstall=() dTimes=()
PIPELINED=no
RECEIVED_JUMP=0
for run in $(seq "$RUNS"); do
  log "run $run of $RUNS: (a) relay download"
  timeDownload
  aTimes+=("$ELAPSED")
  log "run $run of $RUNS: (b) TV transfer"
  timeTransfer
  bTimes+=("$ELAPSED")
  log "run $run of $RUNS: (c) serial install"
  timeSerial
  cTimes+=("$ELAPSED") cDownload+=("$SERIAL_DOWNLOAD") cInstall+=("$SERIAL_INSTALL")
  log "run $run of $RUNS: (d) bridge install"
  timeBridge
  dTimes+=("$ELAPSED")
done
peakKiB=$(peakKiB "$BRIDGE_PID")
kill -TERM "$BRIDGE_PID"
wait "$BRIDGE_PID" || log "the bridge exited with status $?"
BRIDGE_PID=

a=$(printf '%s\n' "${aTimes[@]}" | median)
b=$(printf '%s\n' "${bTimes[@]}" | median)
c=$(printf '%s\n' "${cTimes[@]}" | median)
d=$(printf '%s\n' "${dTimes[@]}" | median)
received=$(grep -c '"install received"' "$WORK/tv-events.jsonl" || true)
list() { local t; for t in "$@"; do printf '%s ' "$(seconds "$t")"; done; }

echo
echo "Relay-code install, $SIZE_MIB MiB, relay link and TV link each $RATE Mbit/s (tbf), median of $RUNS runs"
printf '  (a) relay download alone (curl)   %7s s  %6s Mbit/s\n' "$(seconds "$a")" "$(mbits "$a")"
printf '  (b) TV transfer alone (built-in)  %7s s  %6s Mbit/s\n' "$(seconds "$b")" "$(mbits "$b")"
printf '  (c) serial: download, install     %7s s  (download %s s, install %s s)\n' \
  "$(seconds "$c")" "$(seconds "$(printf '%s\n' "${cDownload[@]}" | median)")" \
  "$(seconds "$(printf '%s\n' "${cInstall[@]}" | median)")"
printf '  (d) bridge install                %7s s  (status told bytes received apart: %s)\n' \
  "$(seconds "$d")" "$PIPELINED"
awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v p="$peakKiB" 'BEGIN {
  m = (a > b ? a : b)
  r = d / m
  printf "  d / max(a,b): %.2f  (target <= 1.15: %s)\n", r, (r <= 1.15 ? "met" : "MISSED")
  printf "  c / max(a,b): %.2f\n", c / m
  printf "  d / c:        %.2f\n", d / c
  printf "  bridge peak memory (VmHWM): %.1f MiB  (target < 32 MiB: %s)\n", p / 1024, (p < 32768 ? "met" : "MISSED")
}'
if [[ -n $STREAM_START ]]; then
  read -r ns bytes <<<"$STREAM_START"
  printf '  (d) last run: the TV stream began %s s after the POST, with %.1f MiB from the relay\n' \
    "$(seconds "$ns")" "$(awk -v b="$bytes" 'BEGIN {print b/1048576}')"
fi
if [[ $PIPELINED == yes ]]; then
  printf '  (d) bytes received in the status record rose by at most %.1f MiB between polls\n' \
    "$(awk -v b="$RECEIVED_JUMP" 'BEGIN {print b/1048576}')"
fi
echo "  runs (s): a $(list "${aTimes[@]}")| b $(list "${bTimes[@]}")| c $(list "${cTimes[@]}")| d $(list "${dTimes[@]}")"
echo "  installs the TV received: $received (expected $((3 * RUNS)))"
