#!/usr/bin/env python3
"""A Fire TV's adbd over TCP, for tests of ADB clients.

Plays the device's side of the ADB wire protocol (CNXN/AUTH/OPEN/OKAY/WRTE/CLSE) with
a built-in, scripted shell: no real shell or program is ever run. Standard library only.

Once bound it prints one line "listening <port>" on stdout (flushed), so a test waits
for that line instead of sleeping. Connections are served concurrently, each on its
own thread, until the process gets SIGTERM or SIGINT (exit status 0).

Options
  --host ADDR             address to listen on (default 127.0.0.1)
  --port N                port; 0 picks a free one (default 5555)
  --version V             protocol version in the device's CNXN (default 0x01000001).
                          0x01000000 is an old device: it checks the data checksum of
                          every message it gets and puts checksums in its own; a newer
                          one ignores them and sends 0
  --max-payload N         largest payload the device accepts (default 262144, what a
                          Fire TV Stick 4K on Fire OS 6 sends; at least 4096)
  --product/--model/--device  banner properties (default mantis / AFTMM / mantis)
  --features LIST         comma-separated features in the banner (default
                          "shell_v2,cmd"); only implemented ones are accepted:
                          shell_v2 (shell protocol v2), cmd (cmd package install)
  --no-auth               answer CNXN at once, like a device with ro.adb.secure=0
  --adb-keys PATH         trust store in adbd's adb_keys format (one key a line:
                          base64 of the 524-byte public key, a space, user@host); read
                          at every signature check, keys allowed at the prompt are
                          appended. Without it trusted keys live in memory only
  --prompt POLICY         what "the prompt" for an unknown key does:
                            allow-after:SECONDS  "Always allow" pressed after that delay
                            signal               allowed when the emulator gets SIGUSR1,
                                                 denied on SIGUSR2 (for event-driven tests)
                            deny                 denied at once
                            never                never answered
                          (default allow-after:1). A denied prompt leaves the link open
                          and silent, as adbd does: the host stays "unauthorized"
  --shell-script PATH     JSON object: command line -> {"stdout": S, "stderr": S,
                          "exit": N, "delay": SECONDS, "repeat": N}; stdout is written
                          "repeat" times (default 1) after the delay. Exact command lines
                          here win over the built-in commands
  --pm-answer TEXT        the package manager's answer to an install (default
                          "Success\\n"); repeat the option to script installs in order,
                          the last answer stays
  --pm-delay SECONDS      the package manager waits this long before answering
  --pm-answer-after-bytes N  the package manager answers a streamed install once N bytes
                          of its input have arrived and reads no further, as it does when
                          it refuses early (out of storage, for instance): the rest of the
                          host's stream is never taken. With N at or above the install's
                          size nothing changes
  --drop-after-install-bytes N  drop the connection, without answering the WRTE that
                          crossed it, once N bytes of stream input have arrived for a
                          streamed install (from its start) or a sync SEND (counting
                          the sync stream from its start, request headers included)
  --fault KIND            misbehave once per connection: mute (accept TCP, never answer),
                          bad-magic, oversize (length over the max payload), bad-checksum,
                          unknown-command, stray-stream (a WRTE for a stream never opened,
                          then carry on normally)
  --fault-at PHASE        handshake: the device's first message is the faulty one;
                          service (default): its first WRTE on a stream is
  --event-log PATH        JSON lines, one per event (connection, auth, prompt shown,
                          key trusted, service opened, shell command, install received,
                          file pushed, file removed, protocol error, ...)

Built-in shell: echo ARGS; exit [N]; getprop [NAME]; cmd package install [-r ...] -S SIZE
(reads exactly SIZE bytes of stream input, or fewer with --pm-answer-after-bytes, then
answers the package manager's text); pm install [-r ...] PATH (a file pushed earlier through sync:); rm [-f] PATH. Anything
else prints "/system/bin/sh: NAME: not found" to stderr and exits 127.

Services: shell:CMD (raw, no exit status), shell,v2,...:CMD (shell protocol v2, when
shell_v2 is advertised), exec:CMD (raw), sync: (STAT, SEND, LIST, QUIT; file data is
hashed on the fly and only size, sha256 and mtime are kept). Any other service is
refused with CLSE(0, host id). Streams run side by side; each direction has at most one
WRTE in flight, and the device answers a host WRTE with OKAY only once the service has
taken the data, so memory stays bounded however large an install is.

Like adbd, the device drops the whole connection (event "protocol error" with the
reason) on a bad magic, an unknown command, a payload over its max payload, a wrong
checksum while checksums are in use, or a second WRTE on a stream before its OKAY.
Messages before the host's CNXN are ignored, and so are OKAY/WRTE/CLSE for streams that
are not open.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import shlex
import signal
import socket
import struct
import sys
import threading
import time

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
KNOWN_COMMANDS = {A_CNXN, A_AUTH, A_OPEN, A_OKAY, A_CLSE, A_WRTE, A_SYNC}
VERSION_MIN = 0x01000000
VERSION_SKIP_CHECKSUM = 0x01000001

AUTH_TOKEN, AUTH_SIGNATURE, AUTH_RSAPUBLICKEY = 1, 2, 3
TOKEN_SIZE = 20
# DER prefix of a PKCS#1 v1.5 DigestInfo for SHA-1: adb signs the token as if it were
# the SHA-1 digest of something.
SHA1_DIGEST_INFO = bytes.fromhex("3021300906052b0e03021a05000414")
ADB_KEY_WORDS = 64  # 2048-bit modulus
ADB_KEY_SIZE = 4 + 4 + ADB_KEY_WORDS * 4 * 2 + 4

IMPLEMENTED_FEATURES = ("shell_v2", "cmd")
SHELL_STDIN, SHELL_STDOUT, SHELL_STDERR, SHELL_EXIT, SHELL_CLOSE_STDIN = 0, 1, 2, 3, 4
SYNC_DATA_MAX = 64 * 1024
SYNC_PATH_MAX = 1024
FAULTS = ("mute", "bad-magic", "oversize", "bad-checksum", "unknown-command", "stray-stream")

# Directories the sync service reports as existing, so `adb push` to them behaves.
KNOWN_DIRECTORIES = {"/", "/data", "/data/local", "/data/local/tmp", "/sdcard"}
S_IFDIR, S_IFREG = 0o040000, 0o100000


def checksum(data):
    return sum(data) & 0xFFFFFFFF


def command_name(cmd):
    return struct.pack("<I", cmd).decode("latin-1")


class ProtocolError(Exception):
    pass


class EventLog:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def __call__(self, event, **fields):
        if not self.file:
            return
        record = {"time": round(time.time(), 3), "event": event, **fields}
        with self.lock:
            self.file.write(json.dumps(record, sort_keys=True) + "\n")
            self.file.flush()


def parse_adb_public_key(blob):
    """Returns (modulus, exponent) of adb's 524-byte RSAPublicKey encoding, or None."""
    if len(blob) != ADB_KEY_SIZE:
        return None
    words, = struct.unpack_from("<I", blob, 0)
    if words != ADB_KEY_WORDS:
        return None
    modulus = int.from_bytes(blob[8:8 + ADB_KEY_WORDS * 4], "little")
    exponent, = struct.unpack_from("<I", blob, ADB_KEY_SIZE - 4)
    if modulus == 0 or exponent < 3:
        return None
    return modulus, exponent


def decode_key_line(line):
    """One adb_keys line (or an AUTH RSAPUBLICKEY payload) -> (blob, key) or None."""
    text = line.strip().rstrip("\0")
    if not text:
        return None
    try:
        blob = base64.b64decode(text.split()[0], validate=True)
    except (ValueError, IndexError):
        return None
    key = parse_adb_public_key(blob)
    return (blob, key) if key else None


def signature_matches(key, token, signature):
    modulus, exponent = key
    size = (modulus.bit_length() + 7) // 8
    if len(signature) != size:
        return False
    value = int.from_bytes(signature, "big")
    if value >= modulus:
        return False
    encoded = pow(value, exponent, modulus).to_bytes(size, "big")
    suffix = SHA1_DIGEST_INFO + token
    expected = b"\x00\x01" + b"\xff" * (size - 3 - len(suffix)) + b"\x00" + suffix
    return encoded == expected


class TrustStore:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.memory = []

    def keys(self):
        lines = list(self.memory)
        if self.path and os.path.exists(self.path):
            with open(self.path, encoding="utf-8", errors="replace") as f:
                lines.extend(f.read().splitlines())
        return [k for k in (decode_key_line(line) for line in lines) if k]

    def add(self, line):
        line = line.strip().rstrip("\0")
        with self.lock:
            if self.path:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write(line + "\n")
            else:
                self.memory.append(line)


class Device:
    """State shared by every connection: the settings, the files pushed, the installs."""

    def __init__(self, args):
        self.args = args
        self.log = EventLog(args.event_log)
        self.trust = TrustStore(args.adb_keys)
        self.files = {}  # path -> {"size", "sha256", "mode", "mtime"}
        self.files_lock = threading.Lock()
        self.pm_answers = list(args.pm_answer or ["Success\n"])
        self.pm_lock = threading.Lock()
        self.connections = set()
        self.connections_lock = threading.Lock()
        self.next_connection = 1
        script = {}
        if args.shell_script:
            with open(args.shell_script, encoding="utf-8") as f:
                script = json.load(f)
        self.script = script

    def next_pm_answer(self):
        with self.pm_lock:
            return self.pm_answers.pop(0) if len(self.pm_answers) > 1 else self.pm_answers[0]

    def banner(self):
        a = self.args
        props = f"ro.product.name={a.product};ro.product.model={a.model};ro.product.device={a.device};"
        return f"device::{props}features={','.join(a.features)}".encode()

    def answer_prompts(self, allow):
        with self.connections_lock:
            connections = list(self.connections)
        for c in connections:
            c.answer_prompt(allow)


class Stream:
    """One service stream: at most one WRTE in flight each way."""

    def __init__(self, conn, local_id, remote_id):
        self.conn = conn
        self.local_id = local_id
        self.remote_id = remote_id
        self.inbound = queue.Queue()
        self.host_write_pending = False  # a host WRTE not yet answered with OKAY
        self.credit = threading.Event()  # the host's OKAY for our last WRTE came
        self.credit.set()  # OPEN implies READY
        self.closed = threading.Event()
        self.buffer = b""
        self.received = 0
        self.drop_after = None  # drop the whole connection once this much input came

    # Output to the host.
    def write(self, data):
        data = bytes(data)
        limit = self.conn.max_payload
        while data:
            while not self.credit.wait(0.5):
                if self.closed.is_set() or self.conn.dead.is_set():
                    return False
            if self.closed.is_set():
                return False
            self.credit.clear()
            chunk, data = data[:limit], data[limit:]
            self.conn.send_stream_data(self, chunk)
        return not self.closed.is_set()

    def close(self):
        if self.conn.forget(self):
            self.closed.set()
            self.credit.set()
            self.inbound.put(None)
            self.conn.send(A_CLSE, self.local_id, self.remote_id)

    # Input from the host, in the order it came; each chunk taken is answered with OKAY
    # only now, so a slow service holds the host back instead of growing a buffer.
    def read_chunk(self):
        if self.buffer:
            chunk, self.buffer = self.buffer, b""
            return chunk
        item = self.inbound.get()
        if item is None:
            self.inbound.put(None)
            return b""
        self.received += len(item)
        if self.drop_after is not None and self.received >= self.drop_after:
            # Before the OKAY: the host sees its last write go unanswered, then EOF.
            self.conn.log("fault", kind="drop-after-install-bytes", received=self.received)
            self.conn.shutdown()
            return b""
        self.conn.acknowledge(self)
        return item

    def read_exact(self, n):
        parts, have = [], 0
        while have < n:
            chunk = self.read_chunk()
            if not chunk:
                return None
            need = n - have
            if len(chunk) > need:
                self.buffer = chunk[need:]
                chunk = chunk[:need]
            parts.append(chunk)
            have += len(chunk)
        return b"".join(parts)

    def wait_closed(self, seconds):
        """Sleeps like a command would; True when the host closed the stream meanwhile."""
        return self.closed.wait(seconds) or self.conn.dead.is_set()


class Connection:
    def __init__(self, device, sock, number):
        self.device = device
        self.args = device.args
        self.log = lambda event, **f: device.log(event, conn=number, **f)
        self.sock = sock
        self.send_lock = threading.Lock()
        self.streams = {}
        self.streams_lock = threading.Lock()
        self.next_local_id = 1
        self.dead = threading.Event()
        self.closed = False
        self.state = "wait-cnxn"  # -> auth -> online
        self.version = VERSION_MIN
        self.max_payload = self.args.max_payload
        self.token = None
        self.prompt_key = None
        self.prompt_timer = None
        self.fault = self.args.fault
        self.fault_armed = self.fault is not None and self.fault != "mute"

    # ---- sending
    def checksums(self):
        return self.version < VERSION_SKIP_CHECKSUM

    def send(self, cmd, arg0, arg1, data=b""):
        if self.fault_armed and self.args.fault_at == "handshake":
            self.fault_armed = False
            if self.send_fault(cmd, arg0, arg1, data):
                return
        self.send_raw(cmd, arg0, arg1, data)

    def send_raw(self, cmd, arg0, arg1, data=b"", magic=None, check=None, length=None):
        if check is None:
            check = checksum(data) if self.checksums() else 0
        header = struct.pack("<6I", cmd, arg0, arg1, len(data) if length is None else length,
                             check, (cmd ^ 0xFFFFFFFF) if magic is None else magic)
        with self.send_lock:
            try:
                self.sock.sendall(header + data)
            except OSError:
                self.dead.set()

    def send_fault(self, cmd, arg0, arg1, data):
        """Sends the configured fault in place of (or before) this message; True when
        the message itself must not follow."""
        kind = self.fault
        self.log("fault", kind=kind, instead_of=command_name(cmd))
        if kind == "bad-magic":
            self.send_raw(cmd, arg0, arg1, data, magic=0x12345678)
        elif kind == "oversize":
            # Over what the host said it takes, so no reader can mistake it for valid.
            size = self.host_max_payload + 1
            self.send_raw(cmd, arg0, arg1, data.ljust(size, b"x")[:size])
        elif kind == "bad-checksum":
            payload = data or b"x"
            self.send_raw(cmd, arg0, arg1, payload, check=(checksum(payload) + 1) & 0xFFFFFFFF)
        elif kind == "unknown-command":
            self.send_raw(0x5858585A, arg0, arg1, data)  # "ZXXX"
        elif kind == "stray-stream":
            self.send_raw(A_WRTE, 0x7FFF0001, 0x7FFF0002, b"stray")
            return False
        return True

    def send_stream_data(self, stream, chunk):
        if self.fault_armed and self.args.fault_at == "service":
            self.fault_armed = False
            if self.send_fault(A_WRTE, stream.local_id, stream.remote_id, chunk):
                return
        self.send(A_WRTE, stream.local_id, stream.remote_id, chunk)

    def acknowledge(self, stream):
        with self.streams_lock:
            stream.host_write_pending = False
        if not stream.closed.is_set():
            self.send(A_OKAY, stream.local_id, stream.remote_id)

    def forget(self, stream):
        with self.streams_lock:
            return self.streams.pop(stream.local_id, None) is not None

    # ---- receiving
    def recv_exact(self, n):
        parts, have = [], 0
        while have < n:
            chunk = self.sock.recv(min(n - have, 1 << 20))
            if not chunk:
                raise EOFError
            parts.append(chunk)
            have += len(chunk)
        return b"".join(parts)

    def read_message(self):
        cmd, arg0, arg1, length, check, magic = struct.unpack("<6I", self.recv_exact(24))
        if magic != cmd ^ 0xFFFFFFFF:
            raise ProtocolError(f"bad magic 0x{magic:08x} for command 0x{cmd:08x}")
        if cmd not in KNOWN_COMMANDS:
            raise ProtocolError(f"unknown command 0x{cmd:08x}")
        if length > self.max_payload:
            raise ProtocolError(f"{command_name(cmd)} payload of {length} bytes over the "
                                f"maximum of {self.max_payload}")
        data = self.recv_exact(length) if length else b""
        # Before the host's CNXN the version is still the oldest one, so an old host's
        # CNXN is checked too; a newer device never looks at checksums after that.
        checking = self.checksums() if self.state != "wait-cnxn" else self.args.version < VERSION_SKIP_CHECKSUM
        if checking and checksum(data) != check:
            raise ProtocolError(f"{command_name(cmd)} data checksum 0x{check:08x}, "
                                f"expected 0x{checksum(data):08x}")
        return cmd, arg0, arg1, data

    def run(self):
        try:
            if self.fault == "mute":
                self.log("fault", kind="mute")
                while self.sock.recv(65536):
                    pass
                return
            while not self.dead.is_set():
                self.handle(*self.read_message())
        except ProtocolError as e:
            self.log("protocol error", reason=str(e))
        except (EOFError, OSError):
            pass
        finally:
            self.shutdown()

    def shutdown(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
        self.dead.set()
        if self.prompt_timer:
            self.prompt_timer.cancel()
        with self.streams_lock:
            streams, self.streams = list(self.streams.values()), {}
        for s in streams:
            s.closed.set()
            s.credit.set()
            s.inbound.put(None)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.device.connections_lock:
            self.device.connections.discard(self)
        self.log("connection closed")

    def handle(self, cmd, arg0, arg1, data):
        if self.state == "wait-cnxn":
            if cmd == A_CNXN:
                self.on_connect(arg0, arg1, data)
            return  # anything before CNXN is ignored
        if cmd == A_CNXN:
            return  # a repeated CNXN changes nothing
        if self.state == "auth":
            if cmd == A_AUTH:
                self.on_auth(arg0, data)
            return
        if cmd == A_OPEN:
            self.on_open(arg0, data)
        elif cmd == A_OKAY:
            stream = self.lookup(arg1)
            if stream and stream.remote_id == arg0:
                stream.credit.set()
        elif cmd == A_WRTE:
            stream = self.lookup(arg1)
            if not stream:
                self.log("write for unknown stream", local_id=arg1, remote_id=arg0)
                return
            with self.streams_lock:
                if stream.host_write_pending:
                    raise ProtocolError(f"second WRTE on stream {arg1} before OKAY")
                stream.host_write_pending = True
            stream.inbound.put(data)
        elif cmd == A_CLSE:
            stream = self.lookup(arg1)
            if stream and self.forget(stream):
                stream.closed.set()
                stream.credit.set()
                stream.inbound.put(None)

    def lookup(self, local_id):
        with self.streams_lock:
            return self.streams.get(local_id)

    # ---- handshake and auth
    def on_connect(self, version, max_payload, banner):
        self.log("host connect", version=f"0x{version:08x}", max_payload=max_payload,
                 banner=banner.rstrip(b"\0").decode("utf-8", "replace"))
        if version < VERSION_MIN or max_payload < 4096:
            raise ProtocolError(f"host version 0x{version:08x} / max payload {max_payload}")
        self.version = min(version, self.args.version)
        self.host_max_payload = max_payload
        self.max_payload = min(max_payload, self.args.max_payload)
        if self.args.no_auth:
            self.log("auth", outcome="disabled")
            self.go_online()
        else:
            self.state = "auth"
            self.send_token()

    def send_token(self):
        self.token = os.urandom(TOKEN_SIZE)
        self.send(A_AUTH, AUTH_TOKEN, 0, self.token)

    def go_online(self):
        self.state = "online"
        self.send(A_CNXN, self.args.version, self.max_payload, self.device.banner())

    def on_auth(self, kind, data):
        if kind == AUTH_SIGNATURE:
            for _, key in self.device.trust.keys():
                if signature_matches(key, self.token, data):
                    self.log("auth", outcome="signature accepted")
                    self.go_online()
                    return
            self.log("auth", outcome="signature rejected")
            self.send_token()
        elif kind == AUTH_RSAPUBLICKEY:
            if self.prompt_key is not None:
                return  # the prompt is already on screen
            text = data.rstrip(b"\0").decode("utf-8", "replace")
            if not decode_key_line(text):
                self.log("auth", outcome="public key unreadable")
                return
            self.prompt_key = text
            self.log("prompt shown", key_comment=" ".join(text.split()[1:]))
            policy = self.args.prompt
            if policy == "deny":
                self.answer_prompt(False)
            elif policy.startswith("allow-after:"):
                delay = float(policy.split(":", 1)[1])
                self.prompt_timer = threading.Timer(delay, self.answer_prompt, (True,))
                self.prompt_timer.daemon = True
                self.prompt_timer.start()
        else:
            self.log("auth", outcome=f"unknown auth type {kind}")

    def answer_prompt(self, allow):
        if self.dead.is_set() or self.state != "auth" or self.prompt_key is None:
            return
        if not allow:
            self.log("prompt denied")
            # A denial is final for this link: adbd stays silent until the host drops it.
            self.prompt_key = ""
            return
        if not self.prompt_key:
            return
        self.device.trust.add(self.prompt_key)
        self.log("key trusted", key_comment=" ".join(self.prompt_key.split()[1:]))
        self.prompt_key = None
        self.go_online()

    # ---- services
    def on_open(self, remote_id, data):
        service = data.rstrip(b"\0").decode("utf-8", "replace")
        if remote_id == 0:
            raise ProtocolError("OPEN with local id 0")
        handler = self.service_handler(service)
        if handler is None:
            self.log("service refused", service=service)
            self.send(A_CLSE, 0, remote_id)
            return
        with self.streams_lock:
            local_id = self.next_local_id
            self.next_local_id += 1
            stream = Stream(self, local_id, remote_id)
            self.streams[local_id] = stream
        self.log("service opened", service=service, local_id=local_id, remote_id=remote_id)
        self.send(A_OKAY, local_id, remote_id)
        threading.Thread(target=self.serve, args=(stream, handler), daemon=True).start()

    def serve(self, stream, handler):
        try:
            handler(stream)
        finally:
            stream.close()

    def service_handler(self, service):
        features = self.args.features
        if service.startswith("shell") and ":" in service:
            head, command = service.split(":", 1)
            options = head.split(",")[1:] if head != "shell" else []
            if head.split(",")[0] != "shell":
                return None
            v2 = "v2" in options
            if v2 and "shell_v2" not in features:
                return None
            return lambda s: Shell(self, s, command, v2=v2).run()
        if service.startswith("exec:"):
            return lambda s: Shell(self, s, service[5:], v2=False, exec_mode=True).run()
        if service == "sync:":
            return lambda s: Sync(self, s).run()
        return None


class Shell:
    """The built-in shell behind shell:, shell,v2,...: and exec:."""

    def __init__(self, conn, stream, command, v2, exec_mode=False):
        self.conn = conn
        self.device = conn.device
        self.stream = stream
        self.command = command
        self.v2 = v2
        self.exec_mode = exec_mode
        self.stdin_pending = b""
        self.merge_stderr = False
        self.silenced = set()

    def out(self, data, channel=SHELL_STDOUT):
        if channel == SHELL_STDERR and self.merge_stderr:
            channel = SHELL_STDOUT
        if not data or channel in self.silenced:
            return True
        if not self.v2:
            return self.stream.write(data)
        limit = self.conn.max_payload - 5
        for i in range(0, len(data), limit):
            piece = data[i:i + limit]
            if not self.stream.write(struct.pack("<BI", channel, len(piece)) + piece):
                return False
        return True

    def err(self, data):
        return self.out(data, SHELL_STDERR)

    def read_stdin_exact(self, n):
        """Exactly n bytes of the command's standard input, or None when it ends first."""
        if not self.v2:
            return self.stream.read_exact(n)
        data = self.stdin_pending
        while len(data) < n:
            header = self.stream.read_exact(5)
            if header is None:
                return None
            kind, length = struct.unpack("<BI", header)
            body = self.stream.read_exact(length) if length else b""
            if body is None:
                return None
            if kind == SHELL_CLOSE_STDIN:
                return None
            if kind == SHELL_STDIN:
                data += body
        self.stdin_pending = data[n:]
        return data[:n]

    def run(self):
        status = self.execute()
        self.conn.log("shell command", command=self.command, exit=status,
                      service="exec" if self.exec_mode else ("shell,v2" if self.v2 else "shell"))
        if status is not None and self.v2:
            self.stream.write(struct.pack("<BIB", SHELL_EXIT, 1, status & 0xFF))

    def execute(self):
        scripted = self.device.script.get(self.command.strip())
        if scripted is not None:
            if self.stream.wait_closed(float(scripted.get("delay", 0))):
                return None
            stdout = scripted.get("stdout", "").encode()
            for _ in range(int(scripted.get("repeat", 1))):
                if stdout and not self.out(stdout):
                    return None
            self.err(scripted.get("stderr", "").encode())
            return int(scripted.get("exit", 0))
        try:
            words = shlex.split(self.command)
        except ValueError as e:
            self.err(f"/system/bin/sh: syntax error: {e}\n".encode())
            return 2
        words = self.apply_redirections(words)
        if not words:
            return 0
        name, rest = words[0], words[1:]
        if name == "echo":
            self.out((" ".join(rest) + "\n").encode())
            return 0
        if name == "exit":
            try:
                return int(rest[0]) & 0xFF if rest else 0
            except ValueError:
                self.err(f"/system/bin/sh: exit: {rest[0]}: bad number\n".encode())
                return 2
        if name == "getprop":
            return self.getprop(rest)
        if name == "cmd" and "cmd" in self.conn.args.features:
            return self.cmd(rest)
        if name == "pm":
            return self.pm(rest)
        if name == "rm":
            return self.rm(rest)
        self.err(f"/system/bin/sh: {name}: not found\n".encode())
        return 127

    def apply_redirections(self, words):
        """Takes the few redirections adb itself writes (`</dev/null`) and the usual
        silencers (`>/dev/null`, `2>/dev/null`, `2>&1`) out of the words."""
        kept = []
        words = iter(words)
        for word in words:
            op = word.lstrip("0123456789")
            if not op.startswith(("<", ">")):
                kept.append(word)
                continue
            fd = word[:len(word) - len(op)] or ("0" if op.startswith("<") else "1")
            target = op.lstrip("<>")
            if not target:
                target = next(words, "")
            if fd == "2" and target == "&1":
                self.merge_stderr = True
            elif fd in ("1", "2") and target == "/dev/null":
                self.silenced.add(SHELL_STDOUT if fd == "1" else SHELL_STDERR)
        return kept

    def getprop(self, rest):
        a = self.conn.args
        props = {"ro.product.name": a.product, "ro.product.model": a.model,
                 "ro.product.device": a.device, "ro.product.manufacturer": "Amazon",
                 "ro.build.version.sdk": "25", "ro.build.version.release": "7.1.2"}
        if rest:
            self.out((props.get(rest[0], "") + "\n").encode())
        else:
            self.out("".join(f"[{k}]: [{v}]\n" for k, v in props.items()).encode())
        return 0

    def answer_install(self):
        if self.stream.wait_closed(self.conn.args.pm_delay):
            return None
        answer = self.device.next_pm_answer()
        self.out(answer.encode())
        self.conn.log("install answered", answer=answer)
        return 0 if answer.startswith("Success") else 1

    def cmd(self, rest):
        if rest[:2] != ["package", "install"]:
            self.err(f"cmd: unsupported here: {' '.join(rest)}\n".encode())
            return 1
        size = None
        if "-S" in rest:
            i = rest.index("-S")
            try:
                size = int(rest[i + 1])
            except (IndexError, ValueError):
                size = None
        if size is None or size < 0:
            self.err(b"Error: APK content must be streamed with -S SIZE\n")
            return 1
        digest = hashlib.sha256()
        received = 0
        self.stream.drop_after = self.conn.args.drop_after_install_bytes
        answer_at = self.conn.args.pm_answer_after_bytes
        if answer_at is None or answer_at > size:
            answer_at = size
        while received < answer_at:
            chunk = self.read_stdin_exact(min(answer_at - received, 65536))
            if chunk is None:
                self.conn.log("install incomplete", expected=size, received=received)
                return None
            digest.update(chunk)
            received += len(chunk)
        if received < size:
            self.conn.log("install stopped reading", expected=size, received=received)
        else:
            self.conn.log("install received", size=size, sha256=digest.hexdigest(),
                          arguments=rest[2:])
        return self.answer_install()

    def pm(self, rest):
        if rest[:1] != ["install"] or len(rest) < 2:
            self.err(f"pm: unsupported here: {' '.join(rest)}\n".encode())
            return 1
        path = rest[-1]
        with self.device.files_lock:
            pushed = self.device.files.get(path)
        if pushed is None:
            self.out(b"Failure [INSTALL_FAILED_INVALID_URI]\n")
            return 1
        self.conn.log("install received", size=pushed["size"], sha256=pushed["sha256"],
                      path=path, arguments=rest[1:-1])
        return self.answer_install()

    def rm(self, rest):
        force = "-f" in rest
        status = 0
        for path in (w for w in rest if not w.startswith("-")):
            with self.device.files_lock:
                existed = self.device.files.pop(path, None) is not None
            if existed:
                self.conn.log("file removed", path=path)
            elif not force:
                self.err(f"rm: {path}: No such file or directory\n".encode())
                status = 1
        return status


class Sync:
    """sync: STAT (v1), SEND, LIST, QUIT. Only what a file looks like is kept."""

    def __init__(self, conn, stream):
        self.conn = conn
        self.device = conn.device
        self.stream = stream

    def reply(self, ident, *words, data=b""):
        return self.stream.write(ident + struct.pack(f"<{len(words)}I", *words) + data)

    def fail(self, message):
        text = message.encode()
        self.reply(b"FAIL", len(text), data=text)

    def run(self):
        while True:
            request = self.stream.read_exact(8)
            if request is None:
                return
            ident, length = request[:4], struct.unpack("<I", request[4:])[0]
            if ident == b"QUIT":
                return
            if length > SYNC_PATH_MAX:
                self.fail("path too long")
                return
            path = self.stream.read_exact(length) if length else b""
            if path is None:
                return
            path = path.decode("utf-8", "replace")
            if ident == b"STAT":
                self.conn.log("sync stat", path=path)
                self.reply(b"STAT", *self.stat(path))
            elif ident == b"LIST":
                self.list(path)
            elif ident == b"SEND":
                if not self.send(path):
                    return
            else:
                self.conn.log("sync request refused", request=ident.decode("latin-1"), path=path)
                self.fail(f"unsupported sync request {ident.decode('latin-1')!r}")
                return

    def stat(self, path):
        clean = path.rstrip("/") or "/"
        with self.device.files_lock:
            f = self.device.files.get(clean)
        if f:
            return S_IFREG | f["mode"], f["size"], f["mtime"]
        if clean in KNOWN_DIRECTORIES:
            return S_IFDIR | 0o771, 4096, 0
        return 0, 0, 0

    def list(self, path):
        directory = path.rstrip("/") + "/"
        with self.device.files_lock:
            entries = [(p, f) for p, f in self.device.files.items()
                       if p.startswith(directory) and "/" not in p[len(directory):]]
        for p, f in entries:
            name = p[len(directory):].encode()
            self.reply(b"DENT", S_IFREG | f["mode"], f["size"], f["mtime"], len(name), data=name)
        self.reply(b"DONE", 0, 0, 0, 0)

    def send(self, spec):
        path, _, mode = spec.rpartition(",")
        try:
            mode = int(mode) & 0o7777
        except ValueError:
            path, mode = spec, 0o644
        digest = hashlib.sha256()
        size = 0
        self.stream.drop_after = self.conn.args.drop_after_install_bytes
        while True:
            header = self.stream.read_exact(8)
            if header is None:
                return False
            ident, length = header[:4], struct.unpack("<I", header[4:])[0]
            if ident == b"DATA":
                if length > SYNC_DATA_MAX:
                    self.fail(f"data chunk of {length} bytes over {SYNC_DATA_MAX}")
                    return False
                chunk = self.stream.read_exact(length)
                if chunk is None:
                    return False
                digest.update(chunk)
                size += length
            elif ident == b"DONE":
                with self.device.files_lock:
                    self.device.files[path] = {"size": size, "sha256": digest.hexdigest(),
                                               "mode": mode, "mtime": length}
                self.conn.log("file pushed", path=path, size=size, sha256=digest.hexdigest(),
                              mode=oct(mode), mtime=length)
                return self.reply(b"OKAY", 0)
            else:
                self.fail(f"unexpected {ident.decode('latin-1')!r} during SEND")
                return False


def parse_args(argv):
    p = argparse.ArgumentParser(description="Fire TV adbd emulator for tests")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=5555)
    p.add_argument("--version", type=lambda s: int(s, 0), default=VERSION_SKIP_CHECKSUM)
    p.add_argument("--max-payload", type=int, default=256 * 1024)
    p.add_argument("--product", default="mantis")
    p.add_argument("--model", default="AFTMM")
    p.add_argument("--device", default="mantis")
    p.add_argument("--features", default=",".join(IMPLEMENTED_FEATURES))
    p.add_argument("--no-auth", action="store_true")
    p.add_argument("--adb-keys")
    p.add_argument("--prompt", default="allow-after:1")
    p.add_argument("--shell-script")
    p.add_argument("--pm-answer", action="append")
    p.add_argument("--pm-delay", type=float, default=0.0)
    p.add_argument("--pm-answer-after-bytes", type=int)
    p.add_argument("--drop-after-install-bytes", type=int)
    p.add_argument("--fault", choices=FAULTS)
    p.add_argument("--fault-at", choices=("handshake", "service"), default="service")
    p.add_argument("--event-log")
    args = p.parse_args(argv)
    args.features = [f for f in args.features.split(",") if f]
    unknown = [f for f in args.features if f not in IMPLEMENTED_FEATURES]
    if unknown:
        p.error(f"features not implemented here: {','.join(unknown)}")
    if args.version not in (VERSION_MIN, VERSION_SKIP_CHECKSUM):
        p.error("--version must be 0x01000000 or 0x01000001")
    if args.max_payload < 4096:
        p.error("--max-payload must be at least 4096")
    if args.pm_answer_after_bytes is not None and args.pm_answer_after_bytes < 0:
        p.error("--pm-answer-after-bytes must not be negative")
    policy = args.prompt
    if policy not in ("deny", "never", "signal"):
        try:
            if not policy.startswith("allow-after:") or float(policy.split(":", 1)[1]) < 0:
                raise ValueError
        except ValueError:
            p.error("--prompt must be allow-after:SECONDS, signal, deny or never")
    return args


def main(argv):
    args = parse_args(argv)
    device = Device(args)
    listener = socket.create_server((args.host, args.port), reuse_port=False)
    listener.listen(16)

    def stop(signum, frame):
        device.log("stopped", signal=signum)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.prompt == "signal":
        signal.signal(signal.SIGUSR1, lambda n, f: threading.Thread(
            target=device.answer_prompts, args=(True,), daemon=True).start())
        signal.signal(signal.SIGUSR2, lambda n, f: threading.Thread(
            target=device.answer_prompts, args=(False,), daemon=True).start())
    port = listener.getsockname()[1]
    device.log("listening", port=port)
    print(f"listening {port}", flush=True)
    while True:
        sock, peer = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with device.connections_lock:
            number = device.next_connection
            device.next_connection += 1
            conn = Connection(device, sock, number)
            device.connections.add(conn)
        conn.log("connection", peer=f"{peer[0]}:{peer[1]}")
        threading.Thread(target=conn.run, daemon=True).start()


if __name__ == "__main__":
    main(sys.argv[1:])
