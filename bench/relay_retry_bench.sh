#!/usr/bin/env bash
# Relay-code install over a link that drops once in every chunk, against the same install
# over a clean link, side by side in one run. The fake relay (the tests' scripted HTTPS
# relay, a generated APK) sits in a network namespace of this script's own behind a veth
# pair whose relay end is shaped with tbf to RATE; the script and the Release bridge run in
# a second private namespace. Two relays serve the same APK there:
#   clean  every chunk whole;
#   cut    every chunk reset after CUT_AT bytes the first time it is asked for ("cut ...
#          once"): the bridge waits its first pause (1 s), asks again and takes the chunk
#          from its start.
# Each install is POST /api/install/code as the page sends it, until the status record says
# success, with a stand-in adb that installs at once.
#
# Target: cut / clean at most 1.50. The price of a drop is the 1 s pause plus the bytes
# fetched again, so it is set by where the drop comes and by the link's speed: on a fast
# link a chunk takes little more than the pause itself, and a drop half way through every
# chunk costs half a chunk each (CUT_AT=10485760 shows it), more than the bound allows, as
# a chunk is fetched again from its start. The figures never fail the script.
# Environment: RUNS (default 1, the median is reported), RATE (Mbit/s, default 40),
# SIZE_MIB (default 200), CUT_AT (bytes into each chunk, default 1 MiB), BENCH_BUILD_DIR
# (default build-bench, a Release build without sanitizers).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}

if [[ "${KESTROVA_RETRY_BENCH_INNER:-}" != 1 ]]; then
  echo "building (Release) in $BUILD ..." >&2
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_SANITIZE=OFF \
    -DKESTROVA_TESTS=ON "${launcher[@]}" >/dev/null
  ninja -C "$BUILD" -j2 kestrova-desktop-bridge fake_relay >/dev/null
  exec env KESTROVA_RETRY_BENCH_INNER=1 unshare -n -- bash "$0" "$@"
fi
ip link set lo up
export LC_ALL=C
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*'

RUNS=${RUNS:-1}
RATE=${RATE:-40}
SIZE_MIB=${SIZE_MIB:-200}
SIZE=$((SIZE_MIB * 1048576))
CHUNK=20971520
CHUNKS=$(((SIZE + CHUNK - 1) / CHUNK))
CUT_AT=${CUT_AT:-1048576}
CODE=100000
RELAY_IP=10.232.1.1
BRIDGE_ADDR=127.0.0.1:8765
NS_RELAY=kestrova-retry-$$-relay
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-retry-bench.XXXXXX")
PIDS=()
BRIDGE_PID=
NAMESPACES=()

source "$ROOT/bench/lib/bridge_bench.sh"
die() { log "$*"; exit 1; }

# Stops what this script started, by pid, removes its namespace and the work directory.
cleanup() {
  local pid ns
  for pid in $BRIDGE_PID "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${NAMESPACES[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the relay's namespace and its shaped link ----------------------------------------
ip netns add "$NS_RELAY"
NAMESPACES+=("$NS_RELAY")
ip -n "$NS_RELAY" link set lo up
ip link add to-relay type veth peer name eth0 netns "$NS_RELAY"
ip addr add 10.232.1.2/24 dev to-relay
ip -n "$NS_RELAY" addr add "$RELAY_IP/24" dev eth0
ip link set to-relay up
ip -n "$NS_RELAY" link set eth0 up
ip netns exec "$NS_RELAY" tc qdisc add dev eth0 root tbf rate "${RATE}mbit" burst 64kb latency 50ms

# --- a throwaway CA and a certificate for the relay's address -------------------------
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" -days 1 \
  -subj "/CN=Kestrova Retry Bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -keyout "$WORK/relay.key" -out "$WORK/relay.csr" -subj "/CN=$RELAY_IP" \
  2>/dev/null
printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$RELAY_IP" >"$WORK/relay.ext"
openssl x509 -req -in "$WORK/relay.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -days 1 -out "$WORK/relay.pem" -extfile "$WORK/relay.ext" 2>/dev/null

# startRelay NAME SCRIPT-TEXT: a fake relay in the relay namespace; sets ORIGIN.
startRelay() {
  printf '%s' "$2" >"$WORK/$1.script"
  ip netns exec "$NS_RELAY" "$BUILD/tests/fake_relay" --host "$RELAY_IP" \
    --cert "$WORK/relay.pem" --key "$WORK/relay.key" --script "$WORK/$1.script" \
    --log "$WORK/$1.log" >"$WORK/$1.port" &
  PIDS+=($!)
  for _ in $(seq 200); do [[ -s $WORK/$1.port ]] && break; sleep 0.05; done
  [[ -s $WORK/$1.port ]] || die "the fake relay ($1) did not start"
  ORIGIN="https://$RELAY_IP:$(head -n1 "$WORK/$1.port")"
}

# --- the bridge, with a stand-in adb that installs at once -----------------------------
mkdir -p "$WORK/bin" "$WORK/bridge-tmp" "$WORK/bridge-home"
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xdg-open"
cat >"$WORK/bin/adb" <<'ADB'
#!/bin/sh
case "$1" in
  start-server) exit 0 ;;
  connect) echo "connected to $2"; exit 0 ;;
  -s)
    case "$3" in
      get-state) echo device; exit 0 ;;
      install) printf 'Performing Streamed Install\nSuccess\n'; exit 0 ;;
    esac ;;
esac
exit 1
ADB
chmod +x "$WORK/bin/xdg-open" "$WORK/bin/adb"

# startBridge ORIGIN: sets BRIDGE_PID and TOKEN.
startBridge() {
  : >"$WORK/bridge.log"  # before the start, so that the last bridge's ready line is gone
  env -i TMPDIR="$WORK/bridge-tmp" HOME="$WORK/bridge-home" PATH="$WORK/bin" \
    KESTROVA_ADB_PATH="$WORK/bin/adb" KESTROVA_RELAY_ORIGIN="$1" SSL_CERT_FILE="$WORK/ca.pem" \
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
}

stopBridge() {
  kill -INT "$BRIDGE_PID" 2>/dev/null || true
  wait "$BRIDGE_PID" 2>/dev/null || true
  BRIDGE_PID=
}

# timeInstall CODE: the install through the endpoint, from the POST until the status record
# turns final;
# sets ELAPSED (ns) and RETRIES (status records seen that said a chunk was asked again).
timeInstall() {
  local t0 t1 answer state retrying=0 last=
  t0=$(nowNs)
  answer=$(curl -sS -w ' %{http_code}' -H "Host: $BRIDGE_ADDR" -H "Origin: http://$BRIDGE_ADDR" \
    -H "X-CSRF-Token: $TOKEN" -H 'Content-Type: application/json' \
    --data "{\"code\":\"$1\",\"host\":\"192.168.77.50\",\"port\":\"5555\"}" \
    "http://$BRIDGE_ADDR/api/install/code")
  [[ $answer == *' 202' ]] || die "the bridge answered: $answer"
  exec 5<>"/dev/tcp/${BRIDGE_ADDR%:*}/${BRIDGE_ADDR#*:}"
  while :; do
    status
    state=$STATUS
    if [[ $state == *Retrying\ chunk* && $state != "$last" ]]; then retrying=$((retrying + 1)); fi
    last=$state
    [[ $state == *'"state":"success"'* ]] && break
    [[ $state == *'"state":"actionable_failure"'* ]] && die "the install failed: $state"
    sleep 0.05
  done
  t1=$(nowNs)
  exec 5<&-
  for _ in $(seq 100); do
    compgen -G "$WORK/bridge-tmp/kestrova-bridge-*" >/dev/null || break
    sleep 0.01
  done
  ELAPSED=$((t1 - t0))
  RETRIES=$retrying
}

# measure NAME SCRIPT: RUNS installs from one relay; sets MEDIAN and REQUESTS (chunk
# requests of the last run).
measure() {
  local name=$1 run times=() before after
  startRelay "$name" "$2"
  startBridge "$ORIGIN"
  for run in $(seq "$RUNS"); do
    log "$name: run $run of $RUNS"
    before=$(grep -c '/chunk/' "$WORK/$name.log" 2>/dev/null || true)
    timeInstall $((CODE + run))
    after=$(grep -c '/chunk/' "$WORK/$name.log")
    times+=("$ELAPSED")
    REQUESTS=$((after - ${before:-0}))
    log "  $(seconds "$ELAPSED") s, $REQUESTS chunk requests, $RETRIES retry notices seen"
  done
  stopBridge
  MEDIAN=$(printf '%s\n' "${times[@]}" | median)
}

# Every run installs a code of its own, so that "cut ... once" drops each of its chunks.
entries() { # DIRECTIVES: an entry per run, each followed by DIRECTIVES
  local run
  for run in $(seq "$RUNS"); do
    printf 'apk %d %d Bench App\n%s' $((CODE + run)) "$SIZE" "$1"
  done
}
measure clean "$(entries "")"
clean=$MEDIAN
cleanRequests=$REQUESTS
measure cut "$(entries "cut $CUT_AT once
")"
cut=$MEDIAN
cutRequests=$REQUESTS

echo
echo "relay-code install of $SIZE_MIB MiB ($CHUNKS chunks) over a ${RATE} Mbit/s link, median of $RUNS run(s)"
printf '  %-34s %7s s  %3d chunk requests\n' "clean link" "$(seconds "$clean")" "$cleanRequests"
printf '  %-34s %7s s  %3d chunk requests\n' "each chunk dropped once at $((CUT_AT / 1024)) KiB" \
  "$(seconds "$cut")" "$cutRequests"
awk -v a="$cut" -v b="$clean" -v n="$CHUNKS" -v c="$CUT_AT" -v r="$RATE" 'BEGIN {
  ratio = a / b
  printf "  dropped / clean: %.2f (target <= 1.50: %s)\n", ratio, (ratio <= 1.5 ? "met" : "MISSED")
  printf "  the price of the drops: %.1f s: %d s of pauses, and at most %.1f s for bytes fetched again\n",
    (a - b) / 1e9, n, n * c * 8 / (r * 1e6)
  printf "  (a reset discards what was still on its way, so less than %d KiB a chunk came twice)\n", c / 1024
}'
