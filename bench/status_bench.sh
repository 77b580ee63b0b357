#!/usr/bin/env bash
# GET /api/status with keep-alive (wrk, 50 connections, 10 s), side by side with nginx
# serving the same bytes as a static file, both on loopback inside a private network
# namespace; plus the time from start to the ready line. Prints figures and ratios.
#   bench/status_bench.sh [path/to/kestrova-desktop-bridge]
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build-release/kestrova-desktop-bridge}"
if [[ ! -x "$bin" ]]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF >/dev/null
  ninja -C build-release kestrova-desktop-bridge >/dev/null
  bin=build-release/kestrova-desktop-bridge
fi
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install wrk nginx)"; exit 1; }
done
bin="$(realpath "$bin")"
work="$(mktemp -d)"
ns="kbench-status-$$"
cleanup() {
  [[ -n "${bridge_pid:-}" ]] && kill "$bridge_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
in_ns() { ip netns exec "$ns" "$@"; }
wait_ready() {
  until grep -q "setup page is ready" "$work/bridge.log" 2>/dev/null; do
    kill -0 "$bridge_pid" 2>/dev/null || { echo "bridge did not start:"; cat "$work/bridge.log"; exit 1; }
    sleep 0.001
  done
}

# Start-up time: from exec to the ready line, five runs.
mkdir -p "$work/tmp"
starts=()
for i in 1 2 3 4 5; do
  t0=$(date +%s%N)
  ip netns exec "$ns" env TMPDIR="$work/tmp" PATH=/nonexistent "$bin" 2>"$work/bridge.log" &
  bridge_pid=$!
  wait_ready
  t1=$(date +%s%N)
  starts+=($(((t1 - t0) / 1000)))
  kill -INT "$bridge_pid"; wait "$bridge_pid" || true; bridge_pid=
done
echo "start to ready line (µs): ${starts[*]}"

ip netns exec "$ns" env TMPDIR="$work/tmp" PATH=/nonexistent "$bin" 2>"$work/bridge.log" &
bridge_pid=$!
wait_ready

# nginx serves the very bytes of the status reply as a static file.
mkdir -p "$work/www/api"
printf '{"state":"disconnected","message":"Ready to connect."}\n' > "$work/www/api/status"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server { listen 127.0.0.1:8766; root $work/www; keepalive_requests 1000000; }
}
CONF
chmod -R a+rX "$work"  # nginx workers drop root and must read the file
in_ns nginx -c "$work/nginx.conf"
sleep 0.3

run_wrk() {
  in_ns wrk -t2 -c50 -d10s --latency -H "Host: 127.0.0.1:8765" "$1" 2>&1
}
bridge_out=$(run_wrk http://127.0.0.1:8765/api/status)
nginx_out=$(run_wrk http://127.0.0.1:8766/api/status)
rps() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
p99() { awk '$1=="99%" {print $2}' <<<"$1"; }
errs() { grep -E "Socket errors|Non-2xx" <<<"$1" || echo "none"; }
b=$(rps "$bridge_out"); n=$(rps "$nginx_out")
echo "bridge: $b req/s, p99 $(p99 "$bridge_out"), errors: $(errs "$bridge_out")"
echo "nginx:  $n req/s, p99 $(p99 "$nginx_out"), errors: $(errs "$nginx_out")"
awk -v b="$b" -v n="$n" 'BEGIN { printf "bridge/nginx throughput ratio: %.2f\n", b / n }'
