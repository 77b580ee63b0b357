#!/usr/bin/env bash
# An upload whose client sends the form's start and 1 MiB of the APK, then stops sending
# and stays connected. Bound: with the default limits the bridge gives up on the body
# after 60 s without a byte (the stall limit), answers "the upload stopped", frees the
# operation slot and removes the workspace within 65 s of the last byte; until then a
# second upload is refused as busy. Runs in a private network namespace and stops by
# itself within 120 s.
#   bench/load_stalled_upload.sh
source "$(dirname "$0")/lib/hardening.sh"
hardening_enter 120 "$0" "$@"

start_bridge
wait_ready
token=$(csrf_token)

python3 - "$token" "$WORK/tmp" <<'PY'
import asyncio, glob, os, socket, sys, time
token, tmp = sys.argv[1], sys.argv[2]
B = "XyZstall"
HEAD = (f"POST /api/install/upload HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
        f"Origin: http://127.0.0.1:8765\r\nX-CSRF-Token: {token}\r\n"
        f"Content-Type: multipart/form-data; boundary={B}\r\nContent-Length: 52428800\r\n\r\n").encode()
FORM = (f"--{B}\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\n192.168.77.50\r\n"
        f"--{B}\r\nContent-Disposition: form-data; name=\"port\"\r\n\r\n5555\r\n"
        f"--{B}\r\nContent-Disposition: form-data; name=\"apk\"; filename=\"game.apk\"\r\n"
        f"Content-Type: application/vnd.android.package-archive\r\n\r\nPK\x03\x04").encode()

def probe():
    """409 while an operation holds the slot; 400 (not a form) once it is free."""
    s = socket.create_connection(("127.0.0.1", 8765))
    s.sendall((f"POST /api/install/upload HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
               f"Origin: http://127.0.0.1:8765\r\nX-CSRF-Token: {token}\r\n"
               f"Content-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    s.close()
    return int(data.split(b" ", 2)[1])

async def main():
    r, w = await asyncio.open_connection("127.0.0.1", 8765)
    w.write(HEAD + FORM + os.urandom(1 << 20))
    await w.drain()
    last_byte = time.monotonic()
    busy_after_5s = None
    reply = None
    freed = None
    reader = asyncio.ensure_future(r.read())
    while time.monotonic() - last_byte < 90:
        await asyncio.sleep(0.1)
        now = time.monotonic() - last_byte
        if busy_after_5s is None and now >= 5:
            busy_after_5s = await asyncio.to_thread(probe)
        if reply is None and reader.done():
            reply = (now, reader.result())
        if reply is not None and freed is None:
            if not glob.glob(os.path.join(tmp, "kestrova-bridge-*")) and await asyncio.to_thread(probe) == 400:
                freed = time.monotonic() - last_byte
        if freed is not None:
            break
    w.close()
    print(f"second upload 5 s into the stall: {busy_after_5s} (409: the slot is held)")
    if reply:
        body = reply[1].split(b"\r\n\r\n", 1)[-1].decode(errors="replace").strip()
        print(f"reply {reply[0]:.2f} s after the last byte: {reply[1].split(b' ', 2)[1].decode()} {body}")
    else:
        print("no reply within 90 s")
    print(f"slot free and workspace gone {freed:.2f} s after the last byte (bound: 65 s)" if freed
          else "the slot stayed held")
    ok = busy_after_5s == 409 and reply and freed is not None and 60 <= freed <= 65 \
        and b"the upload stopped" in reply[1]
    print("result:", "within bounds" if ok else "OUT OF BOUNDS")

asyncio.run(main())
PY
stop_bridge && echo "bridge stopped with status 0"
