#!/usr/bin/env bash
# kill -9 in the middle of a 500 MiB upload, then a new start. Bounds: the killed run
# leaves its workspace behind (nothing could remove it), and once the new run has written
# its ready line no "kestrova-bridge-*" entry remains. Runs in a private network
# namespace and stops by itself within 120 s.
#   bench/fault_kill_restart.sh [KILL_AT_MIB]
source "$(dirname "$0")/lib/hardening.sh"
hardening_enter 120 "$0" "$@"
kill_at=${1:-100}

make_fake_adb 1
start_bridge KESTROVA_ADB_PATH="$WORK/adb"
wait_ready
token=$(csrf_token)

# The page's upload of a 500 MiB APK, streamed without a file on disk.
python3 - "$token" >"$WORK/client.log" 2>&1 <<'PY' &
import socket, sys
token = sys.argv[1]
size = 524_288_000
b = "kestrovabench"
head = (f"--{b}\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\n192.168.77.50\r\n"
        f"--{b}\r\nContent-Disposition: form-data; name=\"port\"\r\n\r\n5555\r\n"
        f"--{b}\r\nContent-Disposition: form-data; name=\"apk\"; filename=\"big.apk\"\r\n"
        f"Content-Type: application/vnd.android.package-archive\r\n\r\n").encode()
tail = f"\r\n--{b}--\r\n".encode()
s = socket.create_connection(("127.0.0.1", 8765))
s.sendall((f"POST /api/install/upload HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
           f"Origin: http://127.0.0.1:8765\r\nX-CSRF-Token: {token}\r\n"
           f"Content-Type: multipart/form-data; boundary={b}\r\n"
           f"Content-Length: {len(head) + size + len(tail)}\r\n\r\n").encode() + head + b"PK\x03\x04")
block = bytes(1 << 20)
sent = 4
try:
    while sent < size:
        n = min(len(block), size - sent)
        s.sendall(block[:n]); sent += n
    s.sendall(tail)
    print("client: whole upload sent")
except OSError as e:
    print(f"client: connection ended after {sent / 1048576:.0f} MiB: {e.strerror}")
PY
EXTRA_PIDS+=($!)

apk_size() { find "$WORK/tmp" -path '*/kestrova-bridge-*/upload.apk' -printf '%s\n' 2>/dev/null | head -n1; }
for ((i = 0; i < 3000; i++)); do
  s=$(apk_size)
  [[ -n "$s" && "$s" -ge $((kill_at * 1024 * 1024)) ]] && break
  sleep 0.005
done
kill -KILL "$BRIDGE_PID"
wait "$BRIDGE_PID" 2>/dev/null || true
BRIDGE_PID=
stored=$(apk_size)
wait "${EXTRA_PIDS[@]}" 2>/dev/null || true
EXTRA_PIDS=()
left_before=$(workspaces)
echo "killed (SIGKILL) with $(awk -v b="${stored:-0}" 'BEGIN{printf "%.0f", b/1048576}') MiB of the 500 MiB APK stored; $(cat "$WORK/client.log")"
echo "  workspaces left by the killed run: $left_before"

t0=$(date +%s%N)
start_bridge KESTROVA_ADB_PATH="$WORK/adb"
wait_ready
t1=$(date +%s%N)
left_after=$(workspaces)
echo "new start: ready line after $(((t1 - t0) / 1000000)) ms; workspaces left once ready: $left_after"
if [[ $left_before -ge 1 && $left_after == 0 ]]; then echo "result: within bounds"; else echo "result: OUT OF BOUNDS"; exit 1; fi
stop_bridge && echo "bridge stopped with status 0"
