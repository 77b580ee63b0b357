#!/usr/bin/env bash
# Ctrl+C in the middle of an install whose adb hangs. Bounds: the bridge exits with
# status 0 within 6 s, the hanging adb is ended, the install writes its final status
# (read by a request that was already under way when the signal came) and frees the slot,
# and its workspace is gone. Runs in a private network namespace and stops by itself
# within 60 s; exits 1 when a bound is broken. The test suite checks the same bounds for
# every device operation (tests/e2e/interrupt_test.cpp).
#   bench/fault_interrupt_install.sh
source "$(dirname "$0")/lib/hardening.sh"
hardening_enter 60 "$0" "$@"

make_fake_adb hang
make_apk "$WORK/game.apk" 65536
start_bridge KESTROVA_ADB_PATH="$WORK/adb"
wait_ready
token=$(csrf_token)
reply=$(post_upload "$WORK/game.apk" "$token" | tr '\n' ' ')
echo "upload: $reply"
for ((i = 0; i < 200; i++)); do grep -q ' install ' "$WORK/adb.log" 2>/dev/null && break; sleep 0.05; done
adb_pid=$(awk '/ install / {print $1}' "$WORK/adb.log" | tail -n1)
sleep 0.3
before=$(status_json)
echo "adb install is hanging (pid $adb_pid); status: $before"

# A keep-alive connection with the next request's header half sent is a request under
# way: the shutdown lets it finish, so it can read the status after the signal.
python3 - "$BRIDGE_PID" >"$WORK/late.log" 2>&1 <<'PY' &
import os, signal, socket, sys, time
pid = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", 8765))
s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n")
buf = b""
while b"\r\n\r\n" not in buf or not buf.rstrip().endswith(b"}"):
    buf += s.recv(4096)
s.sendall(b"GET /api/status HTTP/1.1\r\n")
time.sleep(0.2)
t0 = time.monotonic()
os.kill(pid, signal.SIGINT)
print(f"sigint_at={time.time_ns()}")
time.sleep(0.5)
s.sendall(b"Host: 127.0.0.1:8765\r\n\r\n")
reply = b""
s.settimeout(6)
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
except OSError as e:
    reply += f"[{e}]".encode()
print("late status:", reply.split(b"\r\n\r\n", 1)[-1].decode(errors="replace").strip() or "(no reply: " + reply[:60].decode(errors="replace") + ")")
PY
EXTRA_PIDS+=($!)
st=0
for ((i = 0; i < 100; i++)); do grep -q sigint_at "$WORK/late.log" 2>/dev/null && break; sleep 0.01; done
sig_ns=$(sed -n 's/sigint_at=//p' "$WORK/late.log")
wait "$BRIDGE_PID" || st=$?
end_ns=$(date +%s%N)
BRIDGE_PID=
wait "${EXTRA_PIDS[@]}" 2>/dev/null || true
EXTRA_PIDS=()
ms=$(((end_ns - sig_ns) / 1000000))
adb_alive=no
kill -0 "$adb_pid" 2>/dev/null && adb_alive=yes
echo "Ctrl+C: bridge exited with status $st after $ms ms (bound: 0 within 6000 ms)"
echo "  $(grep 'late status' "$WORK/late.log")"
echo "  hanging adb still running: $adb_alive; workspaces left: $(workspaces)"
[[ $adb_alive == yes ]] && kill -KILL "$adb_pid"
if [[ $st == 0 && $ms -lt 6000 && $adb_alive == no && $(workspaces) == 0 ]] &&
  grep -q '"state":"installing"' <<<"$before" && grep -q 'late status: {"state":"actionable_failure"' "$WORK/late.log"; then
  echo "result: within bounds"
else
  echo "result: OUT OF BOUNDS"
  exit 1
fi
