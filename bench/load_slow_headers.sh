#!/usr/bin/env bash
# 200 connections send a request header one byte per second (a slow-loris client) while
# /health is asked every 100 ms on fresh connections. Bounds: every slow connection is
# cut at about 5 s (the header time limit) without a reply, and /health keeps answering
# within 50 ms. Runs in a private network namespace, stops by itself within 120 s.
#   bench/load_slow_headers.sh [CONNECTIONS]
source "$(dirname "$0")/lib/hardening.sh"
hardening_enter 120 "$0" "$@"
conns=${1:-200}

start_bridge
wait_ready
idle_rss=$(rss_kib "$BRIDGE_PID")

python3 - "$conns" "$BRIDGE_PID" >"$WORK/out" <<'PY'
import asyncio, statistics, sys, time
N, pid = int(sys.argv[1]), sys.argv[2]
REQ = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nUser-Agent: slow\r\n\r\n"

def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])

async def slow(i, cut, replied):
    r, w = await asyncio.open_connection("127.0.0.1", 8765)
    t0 = time.monotonic()
    async def reader():
        data = await r.read(1)   # b"" on close; a byte would be a reply
        return data
    rd = asyncio.ensure_future(reader())
    for b in REQ:
        if rd.done():
            break
        try:
            w.write(bytes([b])); await w.drain()
        except (ConnectionError, OSError):
            break
        try:
            await asyncio.wait_for(asyncio.shield(rd), 1.0)
        except asyncio.TimeoutError:
            pass
        except (ConnectionError, OSError):
            break
    try:
        data = await asyncio.wait_for(rd, 30)
    except (ConnectionError, OSError):
        data = b""
    cut.append(time.monotonic() - t0)
    if data:
        replied.append(i)
    w.close()

async def health(lat, fails, stop):
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            r, w = await asyncio.open_connection("127.0.0.1", 8765)
            w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: close\r\n\r\n")
            body = await asyncio.wait_for(r.read(), 5)
            if b" 200 " in body.split(b"\r\n")[0]:
                lat.append((time.monotonic() - t0) * 1000)
            else:
                fails.append(body[:40])
            w.close()
        except Exception as e:  # noqa
            fails.append(repr(e))
        await asyncio.sleep(0.1)

async def main():
    cut, replied, lat, fails = [], [], [], []
    stop = asyncio.Event()
    h = asyncio.ensure_future(health(lat, fails, stop))
    await asyncio.sleep(0.5)
    t0 = time.monotonic()
    tasks = [asyncio.ensure_future(slow(i, cut, replied)) for i in range(N)]
    await asyncio.sleep(2.5)
    peak = (status("VmRSS"), status("Threads"))
    await asyncio.gather(*tasks)
    await asyncio.sleep(0.5)
    stop.set(); await h
    q = statistics.quantiles(lat, n=100, method="inclusive") if len(lat) >= 2 else [0] * 99
    print(f"slow connections: {N}, cut: {len(cut)}, answered: {len(replied)}")
    print(f"  cut after (s): min {min(cut):.2f}  median {statistics.median(cut):.2f}  max {max(cut):.2f}"
          f"  (bound: about 5 s; within 4.5..6.5 s: {sum(4.5 <= c <= 6.5 for c in cut)})")
    print(f"  all cut {time.monotonic() - t0:.2f} s after they started")
    print(f"/health during the attack: {len(lat)} answered, {len(fails)} failed;"
          f" p50 {statistics.median(lat):.1f} ms  p99 {q[98]:.1f} ms  max {max(lat):.1f} ms  (bound: 50 ms)")
    print(f"bridge while {N} slow headers were open: RSS {peak[0]/1024:.1f} MiB, {peak[1]} threads")
    ok = len(cut) == N and not replied and all(4.5 <= c <= 6.5 for c in cut) and not fails and max(lat) < 50
    print("result:", "within bounds" if ok else "OUT OF BOUNDS")

asyncio.run(main())
PY
cat "$WORK/out"
echo "bridge after: RSS $(($(rss_kib "$BRIDGE_PID") / 1024)) MiB (idle before: $((idle_rss / 1024)) MiB), $(threads_of "$BRIDGE_PID") threads, $(fds_of "$BRIDGE_PID") fds"
stop_bridge && echo "bridge stopped with status 0"
