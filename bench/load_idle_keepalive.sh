#!/usr/bin/env bash
# 1,000 keep-alive connections each make one request and then sit idle. Bounds: the
# bridge serves 256 of them at once (its connection limit) and answers every one beyond
# with 503 at once, so the flood holds no more than that; it closes each served one about
# 60 s after its last reply (the idle limit), /health answers again once they are gone,
# and its memory comes back to its idle size. Runs in a private network namespace and
# stops by itself within 170 s.
#   bench/load_idle_keepalive.sh [CONNECTIONS]
source "$(dirname "$0")/lib/hardening.sh"
hardening_enter 170 "$0" "$@"
conns=${1:-1000}

start_bridge
wait_ready
# A few requests first, so the idle size includes what any served request leaves behind.
for _ in 1 2 3 4 5; do status_json >/dev/null; done
sleep 1
idle_rss=$(rss_kib "$BRIDGE_PID")
idle_threads=$(threads_of "$BRIDGE_PID")

python3 - "$conns" "$BRIDGE_PID" <<'PY'
import asyncio, statistics, sys, time
N, pid = int(sys.argv[1]), sys.argv[2]
CAP = 256

def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])

async def health():
    r, w = await asyncio.open_connection("127.0.0.1", 8765)
    w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: close\r\n\r\n")
    await w.drain()
    data = await asyncio.wait_for(r.read(), 5)
    w.close()
    return int(data.split(b" ", 2)[1])

async def one(i, closed, errors, opened, refused):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", 8765)
        w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n")
        await w.drain()
        head = await r.readuntil(b"\r\n\r\n")
        code = int(head.split(b" ", 2)[1])
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        await r.readexactly(length)
        t = time.monotonic()
        if code == 503:
            refused.append(t)
            await asyncio.wait_for(r.read(), 10)   # closed after the answer
            w.close()
            return
        opened.append(t)
        data = await asyncio.wait_for(r.read(1), 90)   # b"" when the bridge closes it
        closed.append((time.monotonic() - t, data))
        w.close()
    except Exception as e:  # noqa
        errors.append(repr(e))

async def main():
    closed, errors, opened, refused = [], [], [], []
    tasks = [asyncio.ensure_future(one(i, closed, errors, opened, refused)) for i in range(N)]
    while len(opened) + len(refused) + len(errors) < N:
        await asyncio.sleep(0.05)
    await asyncio.sleep(1)
    fds = len(__import__("os").listdir(f"/proc/{pid}/fd"))
    print(f"{len(opened)} idle keep-alive connections served and open, {len(refused)} answered 503"
          f" (limit {CAP}): bridge RSS {status('VmRSS')/1024:.1f} MiB, {status('Threads')} threads, {fds} fds")
    during = await health()
    await asyncio.gather(*tasks)
    after = [c for c, _ in closed]
    print(f"closed by the bridge: {sum(1 for _, d in closed if d == b'')} of {len(opened)}"
          f" (errors: {len(errors)}{', e.g. ' + errors[0] if errors else ''})")
    if after:
        print(f"  idle time before the close (s): min {min(after):.2f}  median {statistics.median(after):.2f}"
              f"  max {max(after):.2f}  (bound: about 60 s)")
    served = min(N, CAP)
    cap_ok = len(opened) == served and len(refused) == N - served and not errors
    print(f"limit: {'holds' if cap_ok else 'BROKEN'} ({len(opened)} served, {len(refused)} refused)")
    ok = len(after) == served and all(d == b"" for _, d in closed) and all(58 <= a <= 63 for a in after)
    print("close:", "within bounds" if ok else "OUT OF BOUNDS")
    await asyncio.sleep(0.5)
    print(f"/health while the served connections were open: {during}; once they closed: {await health()}")

asyncio.run(main())
PY
sleep 2
after_rss=$(rss_kib "$BRIDGE_PID")
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }
echo "bridge idle before: RSS $(mib "$idle_rss") MiB, $idle_threads threads"
echo "bridge idle after:  RSS $(mib "$after_rss") MiB, $(threads_of "$BRIDGE_PID") threads, $(fds_of "$BRIDGE_PID") fds"

# A second wave of the same size, closed by the clients: memory that comes back in use
# without growing is kept by the allocator for reuse; growth would be a leak.
python3 - "$conns" <<'PY'
import asyncio, sys
async def one():
    r, w = await asyncio.open_connection("127.0.0.1", 8765)
    w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n")
    await w.drain()
    await r.readuntil(b"\r\n\r\n")
    await r.readuntil(b"\n")   # the body: JSON, or the 503's one line of text
    return w
async def main():
    ws = await asyncio.gather(*[one() for _ in range(int(sys.argv[1]))])
    await asyncio.sleep(1)
    for w in ws:
        w.close()
    await asyncio.sleep(1)
asyncio.run(main())
PY
# Idle handler threads end 30 s after their last request; compare with them gone.
for ((i = 0; i < 400; i++)); do (($(threads_of "$BRIDGE_PID") <= idle_threads)) && break; sleep 0.1; done
second_rss=$(rss_kib "$BRIDGE_PID")
echo "after a second wave of $conns, closed by the clients: RSS $(mib "$second_rss") MiB, $(threads_of "$BRIDGE_PID") threads"
awk -v a="$after_rss" -v b="$idle_rss" -v c="$second_rss" 'BEGIN {
  d = (a - b) / 1024; g = (c - a) / 1024
  printf "memory: %+.1f MiB against idle (%s); second wave %+.1f MiB (%s)\n", d,
    (d <= 1.0 ? "back to idle size" : "NOT back to idle size"), g,
    (g <= 1.0 ? "reused, no leak" : "GROWS") }'
stop_bridge && echo "bridge stopped with status 0"
