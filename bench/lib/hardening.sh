# Shared by the load and fault scripts (bench/load_*.sh, bench/fault_*.sh); sourced, never
# run. Each script re-runs itself inside namespaces of its own (network: only its own
# loopback exists; mount: its tmpfs mounts stay private) under a hard time limit, starts
# the Release bridge so that it dies with the script, and prints its figures.

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${KESTROVA_RELEASE_DIR:-$ROOT/build-release}
BIN=${KESTROVA_BRIDGE:-$BUILD/kestrova-desktop-bridge}

# hardening_enter LIMIT_SECONDS "$0" "$@": re-executes the script in a new network and
# mount namespace, stopped by `timeout` after LIMIT_SECONDS whatever happens inside.
hardening_enter() {
  local limit=$1 script=$2
  shift 2
  if [[ "${KESTROVA_HARDENING_INNER:-}" != 1 ]]; then
    hardening_build
    [[ "${HARDENING_NEEDS_RELAY:-}" == 1 ]] && fake_relay_binary >/dev/null
    exec env KESTROVA_HARDENING_INNER=1 timeout --kill-after=5 "$limit" \
      unshare --net --mount --propagation private -- bash "$script" "$@"
  fi
  ip link set lo up
  FAKE_RELAY="$BUILD/bench-tools/fake_relay"
  WORK=$(mktemp -d /tmp/kestrova-hardening.XXXXXX)
  mkdir -p "$WORK/tmp" "$WORK/home" "$WORK/bin"
  printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xdg-open"
  chmod +x "$WORK/bin/xdg-open"
  BRIDGE_PID=
  EXTRA_PIDS=()
  trap hardening_cleanup EXIT
  trap 'exit 130' INT TERM
}

hardening_build() {
  if [[ ! -x "$BIN" ]]; then
    echo "building the Release bridge in $BUILD ..." >&2
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF >/dev/null
    ninja -C "$BUILD" -j2 kestrova-desktop-bridge >/dev/null
  fi
}

hardening_cleanup() {
  local pid
  for pid in ${BRIDGE_PID:-} "${EXTRA_PIDS[@]}"; do
    [[ -n "$pid" ]] || continue
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for m in $(awk -v w="$WORK" '$2 ~ "^"w {print $2}' /proc/self/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$WORK"
}

# start_bridge [VAR=value ...]: starts the bridge with the work folders (TMPDIR, HOME, a
# PATH with only a silent xdg-open) and the given variables; it gets SIGKILL if this
# script dies first. Sets BRIDGE_PID; the log is $WORK/bridge.log.
start_bridge() {
  : >"$WORK/bridge.log"
  env -i TMPDIR="$WORK/tmp" HOME="$WORK/home" PATH="$WORK/bin" "$@" \
    /usr/bin/setpriv --pdeathsig KILL "$BIN" 2>>"$WORK/bridge.log" &
  BRIDGE_PID=$!
}

# wait_ready [SECONDS]: waits for the ready line; fails when the bridge exits or time passes.
wait_ready() {
  local limit=${1:-10} i
  for ((i = 0; i < limit * 100; i++)); do
    grep -q "setup page is ready" "$WORK/bridge.log" && return 0
    kill -0 "$BRIDGE_PID" 2>/dev/null || { cat "$WORK/bridge.log" >&2; return 1; }
    sleep 0.01
  done
  echo "no ready line within $limit s" >&2
  return 1
}

# stop_bridge: Ctrl+C, then waits; prints nothing. Returns the exit status.
stop_bridge() {
  local st=0
  kill -INT "$BRIDGE_PID" 2>/dev/null || true
  wait "$BRIDGE_PID" || st=$?
  BRIDGE_PID=
  return $st
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
fds_of() { ls "/proc/$1/fd" | wc -l; }
workspaces() { find "$WORK/tmp" -maxdepth 1 -name 'kestrova-bridge-*' | wc -l; }

# The page's token, read from the page as a browser would.
csrf_token() {
  curl -s -H 'Host: 127.0.0.1:8765' http://127.0.0.1:8765/ |
    sed -n 's/.*name="csrf-token" content="\([0-9a-f]*\)".*/\1/p'
}

# A fake adb: a shell script that answers as an authorised device would, with the
# install step taking INSTALL_SECONDS and then printing Success, or never ending with
# "hang" (it then execs into its wait, so killing its pid ends the wait as well).
make_fake_adb() {
  local install=$1
  local wait_line="/bin/sleep $install; echo Success; exit 0"
  [[ "$install" == hang ]] && wait_line="exec /bin/sleep 600"
  cat >"$WORK/adb" <<ADB
#!/bin/sh
echo "\$\$ \$*" >>"$WORK/adb.log"
case "\$1" in
  start-server) exit 0 ;;
  connect) echo "connected to \$2"; exit 0 ;;
  -s)
    case "\$3" in
      get-state) echo device; exit 0 ;;
      install) echo "Performing Streamed Install"; $wait_line ;;
    esac ;;
esac
exit 1
ADB
  chmod +x "$WORK/adb"
}

# A small valid APK (the ZIP signature and some bytes).
make_apk() {
  local path=$1 size=$2
  { printf 'PK\003\004'; head -c "$((size - 4))" /dev/zero; } >"$path"
}

# post_upload APK_PATH TOKEN: the page's upload form; prints the body, then a line with
# the status code.
post_upload() {
  curl -s -w '\n%{http_code}\n' -H 'Host: 127.0.0.1:8765' \
    -H 'Origin: http://127.0.0.1:8765' -H "X-CSRF-Token: $2" \
    -F host=192.168.77.50 -F port=5555 -F "apk=@$1;filename=game.apk" \
    http://127.0.0.1:8765/api/install/upload
}

# post_code CODE TOKEN: the relay-code install; prints the body, then the status code.
post_code() {
  curl -s -w '\n%{http_code}\n' -H 'Host: 127.0.0.1:8765' \
    -H 'Origin: http://127.0.0.1:8765' -H "X-CSRF-Token: $2" \
    -H 'Content-Type: application/json' \
    --data "{\"code\":\"$1\",\"host\":\"192.168.77.50\",\"port\":\"5555\"}" \
    http://127.0.0.1:8765/api/install/code
}

# wait_final SECONDS: polls the status until its state is a final one; prints the record.
wait_final() {
  local limit=$1 i s
  for ((i = 0; i < limit * 20; i++)); do
    s=$(status_json)
    if grep -qE '"state":"(success|actionable_failure|indeterminate)"' <<<"$s"; then
      echo "$s"
      return 0
    fi
    sleep 0.05
  done
  echo "no final state within $limit s: $s"
  return 1
}

# The fake HTTPS relay of the tests, compiled once beside the Release build, with a
# throwaway CA trusted through SSL_CERT_FILE only. start_fake_relay SCRIPT sets RELAY_PORT.
fake_relay_binary() {
  local out="$BUILD/bench-tools/fake_relay"
  if [[ ! -x "$out" ]]; then
    mkdir -p "$(dirname "$out")"
    echo "building fake_relay ..." >&2
    g++ -std=c++23 -O2 "$ROOT/tests/fakes/programs/fake_relay.cpp" -lssl -lcrypto -pthread -o "$out"
  fi
  echo "$out"
}

start_fake_relay() {
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" -days 1 \
    -subj "/CN=Kestrova Hardening CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req "${ec[@]}" -keyout "$WORK/server.key" -out "$WORK/server.csr" -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$WORK/server.ext"
  openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
    -CAcreateserial -days 1 -out "$WORK/server.pem" -extfile "$WORK/server.ext" 2>/dev/null
  cp "$1" "$WORK/relay.script"
  /usr/bin/setpriv --pdeathsig KILL "$FAKE_RELAY" --cert "$WORK/server.pem" --key "$WORK/server.key" \
    --script "$WORK/relay.script" --log "$WORK/relay.log" >"$WORK/relay.port" &
  EXTRA_PIDS+=($!)
  local i
  for ((i = 0; i < 200; i++)); do [[ -s "$WORK/relay.port" ]] && break; sleep 0.02; done
  RELAY_PORT=$(head -n1 "$WORK/relay.port")
}

status_json() { curl -s -H 'Host: 127.0.0.1:8765' http://127.0.0.1:8765/api/status; }
