#!/usr/bin/env python3
"""Proves adb_emulator.py against Debian's real adb client, then checks its faults with
a small raw client of our own.

Runs in a network namespace of its own (it re-executes itself under `unshare -n`, so it
needs root) with a private adb server: its own ANDROID_ADB_SERVER_PORT and HOME (so it
makes its own key), started as a child and stopped at the end. Texts are what the real
adb prints for a real Fire TV in the same situations.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, "adb_emulator.py")
NAMESPACE_MARK = "KESTROVA_EMULATOR_TEST_IN_NETNS"
SERVER_PORT = 15037

UNAUTHORIZED = ("error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                "Try 'adb kill-server' if that seems wrong.\n"
                "Otherwise check for a confirmation dialog on your device.\n")
DOWNGRADE = "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"


def enter_namespace():
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    os.environ[NAMESPACE_MARK] = "1"
    os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


class Session:
    """The private adb server and a scratch folder, shared by all tests."""
    tmp = None
    server = None
    env = None

    @classmethod
    def start(cls):
        cls.tmp = tempfile.mkdtemp(prefix="adb-emulator-test-")
        home = os.path.join(cls.tmp, "home")
        os.makedirs(os.path.join(home, ".android"))
        cls.env = dict(os.environ, HOME=home, ANDROID_ADB_SERVER_PORT=str(SERVER_PORT))
        subprocess.run(["adb", "keygen", os.path.join(home, ".android", "adbkey")],
                       env=cls.env, check=True, capture_output=True)
        cls.server = subprocess.Popen(["adb", "nodaemon", "server"], env=cls.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while True:  # ready once its port takes connections
            try:
                socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.server.poll() is not None:
                    raise RuntimeError("private adb server did not start")
                time.sleep(0.05)

    @classmethod
    def stop(cls):
        if cls.server:
            subprocess.run(["adb", "kill-server"], env=cls.env, capture_output=True, timeout=10)
            try:
                cls.server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
        if cls.tmp:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def public_key(cls):
        with open(os.path.join(cls.env["HOME"], ".android", "adbkey.pub")) as f:
            return f.read().strip()


def setUpModule():
    Session.start()


def tearDownModule():
    Session.stop()


def adb(*args, timeout=30):
    r = subprocess.run(["adb", *args], env=Session.env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


class Emulator:
    def __init__(self, *options, script=None):
        self.dir = tempfile.mkdtemp(dir=Session.tmp)
        self.log_path = os.path.join(self.dir, "events.jsonl")
        self.keys_path = os.path.join(self.dir, "adb_keys")
        extra = []
        if script is not None:
            path = os.path.join(self.dir, "script.json")
            with open(path, "w") as f:
                json.dump(script, f)
            extra = ["--shell-script", path]
        self.proc = subprocess.Popen(
            [sys.executable, EMULATOR, "--port", "0", "--event-log", self.log_path,
             "--adb-keys", self.keys_path, *extra, *options],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            raise RuntimeError(f"emulator did not start: {line!r}")
        self.port = int(line.split()[1])
        self.serial = f"127.0.0.1:{self.port}"

    def events(self, name=None):
        with open(self.log_path) as f:
            records = [json.loads(line) for line in f]
        return [r for r in records if name is None or r["event"] == name]

    def wait_event(self, name, where=lambda e: True, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in self.events(name) if where(e)]
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError(f"no {name!r} event in {self.events()}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=10)
        self.proc.stdout.close()
        return status


def write_apk(path, size):
    data = (hashlib.sha256(path.encode()).digest() * (size // 32 + 1))[:size]
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


class RealAdbTest(unittest.TestCase):
    def start(self, *options, **kw):
        emu = Emulator(*options, **kw)
        self.addCleanup(lambda: self.assertEqual(emu.stop(), 0))
        self.addCleanup(lambda: adb("disconnect", emu.serial))
        return emu

    def test_fire_tv_prompt_trust_install_and_shell(self):
        big = {"stdout": "0123456789abcdef\n", "repeat": 40000, "stderr": "warning\n", "exit": 4}
        emu = self.start("--prompt", "signal", "--pm-answer", "Success\n",
                         "--pm-answer", DOWNGRADE + "\n", script={"dumpsys big": big})
        t = emu.serial
        self.assertEqual(adb("connect", t), (0, f"failed to authenticate to {t}\n", ""))
        self.assertEqual(adb("connect", t), (0, f"already connected to {t}\n", ""))
        self.assertEqual(adb("-s", t, "get-state"), (1, "", UNAUTHORIZED))
        self.assertEqual(len(emu.events("prompt shown")), 1)

        emu.proc.send_signal(signal.SIGUSR1)  # the user presses "Always allow"
        emu.wait_event("key trusted")
        self.assertEqual(adb("-s", t, "wait-for-device", timeout=15)[0], 0)
        self.assertEqual(adb("-s", t, "get-state"), (0, "device\n", ""))
        with open(emu.keys_path) as f:
            self.assertEqual(f.read(), Session.public_key() + "\n")

        for command, expected in [("echo hi", (0, "hi\n", "")), ("exit 3", (3, "", "")),
                                  ("nosuchcmd", (127, "", "/system/bin/sh: nosuchcmd: not found\n")),
                                  ("dumpsys big", (4, big["stdout"] * big["repeat"], big["stderr"]))]:
            with self.subTest(command=command):
                self.assertEqual(adb("-s", t, "shell", command), expected)

        apk = os.path.join(emu.dir, "app.apk")
        digest = write_apk(apk, 700 * 1024)  # several max-size WRTEs
        self.assertEqual(adb("-s", t, "install", "-r", apk),
                         (0, "Performing Streamed Install\nSuccess\n", ""))
        self.assertEqual(adb("-s", t, "install", "-r", apk),
                         (1, "Performing Streamed Install\n", f"adb: failed to install {apk}: {DOWNGRADE}\n"))
        received = emu.events("install received")
        self.assertEqual([(r["size"], r["sha256"]) for r in received], [(700 * 1024, digest)] * 2)

        # A new connection with the key now trusted: no second prompt.
        self.assertEqual(adb("disconnect", t)[0], 0)
        self.assertEqual(adb("connect", t), (0, f"connected to {t}\n", ""))
        self.assertEqual(adb("-s", t, "get-state"), (0, "device\n", ""))
        self.assertEqual(len(emu.events("prompt shown")), 1)
        self.assertEqual(emu.events("auth")[-1]["outcome"], "signature accepted")
        self.record(emu)

    def test_prompt_policies(self):
        for policy in ("deny", "never", "allow-after:0.2"):
            with self.subTest(policy=policy):
                emu = self.start("--prompt", policy)
                rc, _, _ = adb("connect", emu.serial)
                self.assertEqual(rc, 0)
                if policy.startswith("allow-after"):
                    emu.wait_event("key trusted")
                    adb("-s", emu.serial, "wait-for-device", timeout=15)
                    self.assertEqual(adb("-s", emu.serial, "get-state"), (0, "device\n", ""))
                else:
                    self.assertEqual(adb("-s", emu.serial, "get-state"), (1, "", UNAUTHORIZED))
                    self.assertEqual(bool(emu.events("prompt denied")), policy == "deny")
                    self.assertEqual(emu.events("key trusted"), [])
                self.assertEqual(len(emu.events("prompt shown")), 1)

    def test_old_device_without_cmd_or_shell_v2_uses_push_install(self):
        emu = self.start("--version", "0x01000000", "--features", "", "--max-payload", "4096")
        with open(emu.keys_path, "w") as f:
            f.write(Session.public_key() + "\n")
        t = emu.serial
        self.assertEqual(adb("connect", t), (0, f"connected to {t}\n", ""))
        self.assertEqual(emu.events("prompt shown"), [])
        self.assertEqual(adb("-s", t, "shell", "exit 3"), (0, "", ""))
        self.assertEqual(adb("-s", t, "shell", "echo hi"), (0, "hi\n", ""))

        apk = os.path.join(emu.dir, "old.apk")
        digest = write_apk(apk, 150 * 1024)  # three DATA chunks
        rc, out, err = adb("-s", t, "install", "-r", apk)
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"\APerforming Push Install\n" + re.escape(apk) +
                         r": 1 file pushed, 0 skipped\..*\nSuccess\n\Z")
        remote = "/data/local/tmp/old.apk"
        self.assertEqual([(e["path"], e["size"], e["sha256"]) for e in emu.events("file pushed")],
                         [(remote, 150 * 1024, digest)])
        self.assertEqual([(e["path"], e["sha256"]) for e in emu.events("install received")],
                         [(remote, digest)])
        self.assertEqual([e["path"] for e in emu.events("file removed")], [remote])
        self.record(emu)

    def test_package_manager_refuses_before_the_whole_apk_came(self):
        storage = "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"
        emu = self.start("--no-auth", "--pm-answer-after-bytes", "300000",
                         "--pm-answer", storage + "\n")
        t = emu.serial
        self.assertEqual(adb("connect", t), (0, f"connected to {t}\n", ""))
        apk = os.path.join(emu.dir, "big.apk")
        write_apk(apk, 3 * 1024 * 1024)
        self.assertEqual(adb("-s", t, "install", "-r", apk),
                         (1, "Performing Streamed Install\n", f"adb: failed to install {apk}: {storage}\n"))
        stopped = emu.events("install stopped reading")
        self.assertEqual([(e["expected"], e["received"]) for e in stopped], [(3 * 1024 * 1024, 300000)])
        self.assertEqual(emu.events("install received"), [])
        self.assertEqual([e["answer"] for e in emu.events("install answered")], [storage + "\n"])

    def record(self, emu):
        if os.environ.get("ADB_EMULATOR_TEST_RECORD"):
            for e in emu.events("service opened"):
                print("service line:", repr(e["service"]), file=sys.stderr)


def command(name):
    return struct.unpack("<I", name)[0]


CNXN, AUTH, OPEN, OKAY, WRTE, CLSE = (command(n) for n in (b"CNXN", b"AUTH", b"OPEN", b"OKAY", b"WRTE", b"CLSE"))
HOST_MAX = 1 << 20


class RawClient:
    """Just enough of a host to provoke and observe the emulator's wire behaviour."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)

    def send(self, cmd, arg0, arg1, data=b"", magic=None, check=None, length=None):
        header = struct.pack("<6I", cmd, arg0, arg1, len(data) if length is None else length,
                             sum(data) & 0xFFFFFFFF if check is None else check,
                             cmd ^ 0xFFFFFFFF if magic is None else magic)
        self.sock.sendall(header + data)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def recv(self):
        cmd, arg0, arg1, length, check, magic = struct.unpack("<6I", self.recv_exact(24))
        return dict(cmd=cmd, arg0=arg0, arg1=arg1, length=length, check=check, magic=magic,
                    data=self.recv_exact(length) if length <= HOST_MAX + 1 else b"")

    def connect(self, version=0x01000001):
        self.send(CNXN, version, HOST_MAX, b"host::\0")

    def output_until_close(self, local_id):
        """Everything the device writes to one stream, answering each WRTE, until CLSE."""
        out = b""
        while True:
            m = self.recv()
            if m["arg1"] == local_id and m["cmd"] == WRTE:
                out += m["data"]
                self.send(OKAY, local_id, m["arg0"])
            elif m["arg1"] == local_id and m["cmd"] == CLSE:
                return out

    def closed_by_peer(self):
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


KNOWN = {CNXN, AUTH, OPEN, OKAY, WRTE, CLSE}
DEVICE_FAULTS = {
    "bad-magic": lambda m: m["magic"] != m["cmd"] ^ 0xFFFFFFFF,
    "oversize": lambda m: m["length"] == HOST_MAX + 1,
    "bad-checksum": lambda m: m["check"] != sum(m["data"]) & 0xFFFFFFFF,
    "unknown-command": lambda m: m["cmd"] not in KNOWN,
    "stray-stream": lambda m: m["cmd"] == WRTE and m["arg1"] != 1,
}


class WireTest(unittest.TestCase):
    def start(self, *options, **kw):
        emu = Emulator("--no-auth", *options, **kw)
        self.addCleanup(lambda: self.assertEqual(emu.stop(), 0))
        client = RawClient(emu.port)
        self.addCleanup(client.close)
        return emu, client

    def test_device_faults_at_handshake_and_service(self):
        for (fault, looks_wrong), phase in [(f, p) for f in DEVICE_FAULTS.items()
                                            for p in ("handshake", "service")]:
            with self.subTest(fault=fault, phase=phase):
                emu, client = self.start("--fault", fault, "--fault-at", phase)
                client.connect()
                if phase == "service":
                    self.assertEqual(client.recv()["cmd"], CNXN)
                    client.send(OPEN, 1, 0, b"shell:echo hi\0")
                    self.assertEqual(client.recv()["cmd"], OKAY)
                first = client.recv()
                self.assertTrue(looks_wrong(first), first)
                if fault == "stray-stream":  # ignored by a sound host, then all goes on
                    following = client.recv()
                    expected = (CNXN, b"device::") if phase == "handshake" else (WRTE, b"hi\n")
                    self.assertEqual((following["cmd"], following["data"][:len(expected[1])]), expected)

    def test_streams_run_side_by_side_and_stop_when_the_host_closes(self):
        emu, client = self.start(script={"slow": {"stdout": "late\n", "delay": 30},
                                         "chatty": {"stdout": "y" * 1000, "repeat": 3}})
        client.connect()
        self.assertEqual(client.recv()["cmd"], CNXN)
        client.send(OPEN, 1, 0, b"shell:slow\0")
        slow = client.recv()
        client.send(OPEN, 2, 0, b"shell:echo hi\0")
        quick = client.recv()
        self.assertEqual((slow["cmd"], slow["arg1"], quick["cmd"], quick["arg1"]), (OKAY, 1, OKAY, 2))
        self.assertNotEqual(slow["arg0"], quick["arg0"])
        got = [client.recv() for _ in range(2)]
        self.assertEqual([(m["cmd"], m["arg1"], m["data"]) for m in got], [(WRTE, 2, b"hi\n"), (CLSE, 2, b"")])
        client.send(OKAY, 2, quick["arg0"])

        # One WRTE in flight: the second piece of output waits for our OKAY, while
        # another stream goes on meanwhile.
        client.send(OPEN, 3, 0, b"shell:chatty\0")
        chatty = client.recv()
        self.assertEqual((chatty["cmd"], client.recv()["data"]), (OKAY, b"y" * 1000))
        client.send(OPEN, 4, 0, b"shell:echo hi\0")
        got = [client.recv() for _ in range(3)]
        self.assertEqual([(m["cmd"], m["arg1"]) for m in got], [(OKAY, 4), (WRTE, 4), (CLSE, 4)])
        client.send(OKAY, 3, chatty["arg0"])
        more = client.recv()
        self.assertEqual((more["cmd"], more["arg1"], more["data"]), (WRTE, 3, b"y" * 1000))

        client.send(CLSE, 1, slow["arg0"])
        stopped = emu.wait_event("shell command", lambda e: e["command"] == "slow")
        self.assertEqual([e["exit"] for e in stopped], [None])

    def test_stops_with_status_zero_on_sigterm_and_sigint(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                emu = Emulator()
                emu.proc.send_signal(signum)
                self.assertEqual(emu.proc.wait(timeout=10), 0)
                emu.proc.stdout.close()

    def test_mute_device_never_answers(self):
        emu, client = self.start("--fault", "mute")
        client.connect()
        client.sock.settimeout(1)
        self.assertRaises(socket.timeout, client.recv_exact, 1)

    def test_host_protocol_errors_drop_the_connection(self):
        def double_write(c):
            c.send(OPEN, 1, 0, b"shell:wait\0")
            self.assertEqual(c.recv()["cmd"], OKAY)
            c.send(WRTE, 1, 1, b"a")
            c.send(WRTE, 1, 1, b"b")

        cases = [
            ("bad magic", [], lambda c: c.send(OKAY, 1, 1, magic=0), "bad magic"),
            ("unknown command", [], lambda c: c.send(command(b"ZZZZ"), 1, 1), "unknown command"),
            ("oversize", ["--max-payload", "4096"], lambda c: c.send(WRTE, 1, 1, length=4097), "over the maximum"),
            ("old device checksum", ["--version", "0x01000000"],
             lambda c: c.send(OPEN, 1, 0, b"shell:echo hi\0", check=1), "checksum"),
            ("write before okay", [], double_write, "second WRTE"),
        ]
        for name, options, provoke, reason in cases:
            with self.subTest(case=name):
                emu, client = self.start(*options, script={"wait": {"delay": 30}})
                client.connect()
                self.assertEqual(client.recv()["cmd"], CNXN)
                provoke(client)
                self.assertTrue(client.closed_by_peer())
                self.assertIn(reason, emu.wait_event("protocol error")[0]["reason"])

    def test_newer_device_ignores_checksums(self):
        emu, client = self.start()
        client.connect()
        self.assertEqual(client.recv()["check"], 0)
        client.send(OPEN, 1, 0, b"shell:echo hi\0", check=12345)
        self.assertEqual(client.recv()["cmd"], OKAY)
        self.assertEqual(client.recv()["data"], b"hi\n")

    def test_streamed_install_over_exec_and_shell_v2(self):
        def packet(kind, data):
            return struct.pack("<BI", kind, len(data)) + data

        cases = [
            ("exec:", b"abcde", b"Success\n"),
            # Standard input comes framed, in pieces; the exit status follows the answer.
            ("shell,v2,raw:", packet(0, b"ab") + packet(0, b"cde") + packet(4, b""),
             packet(1, b"Success\n") + packet(3, b"\0")),
        ]
        for prefix, sent, expected in cases:
            with self.subTest(service=prefix):
                emu, client = self.start()
                client.connect()
                self.assertEqual(client.recv()["cmd"], CNXN)
                client.send(OPEN, 7, 0, prefix.encode() + b"cmd package install -r -S 5\0")
                device_id = client.recv()["arg0"]
                client.send(WRTE, 7, device_id, sent)
                self.assertEqual(client.recv()["cmd"], OKAY)
                self.assertEqual(client.output_until_close(7), expected)
                received = emu.wait_event("install received")
                self.assertEqual((received[0]["size"], received[0]["sha256"]),
                                 (5, hashlib.sha256(b"abcde").hexdigest()))

    def test_package_manager_answer_waits_for_the_delay(self):
        emu, client = self.start("--pm-delay", "30")
        client.connect()
        self.assertEqual(client.recv()["cmd"], CNXN)
        client.send(OPEN, 1, 0, b"exec:cmd package install -S 10\0")
        device_id = client.recv()["arg0"]
        client.send(WRTE, 1, device_id, b"0123456789")
        self.assertEqual(client.recv()["cmd"], OKAY)
        emu.wait_event("install received")
        client.send(CLSE, 1, device_id)  # the user gives up while the TV is still busy
        stopped = emu.wait_event("shell command")
        self.assertEqual([e["exit"] for e in stopped], [None])
        self.assertEqual(emu.events("install answered"), [])

    def test_drop_after_install_bytes(self):
        emu, client = self.start("--drop-after-install-bytes", "10000", "--max-payload", "4096")
        client.connect()
        self.assertEqual(client.recv()["cmd"], CNXN)
        client.send(OPEN, 1, 0, b"exec:cmd package install -S 20000\0")
        self.assertEqual(client.recv()["cmd"], OKAY)
        sent = 0
        try:
            while sent < 20000:
                client.send(WRTE, 1, 1, b"x" * 4096)
                self.assertEqual(client.recv()["cmd"], OKAY)
                sent += 4096
        except (EOFError, ConnectionResetError):
            pass
        self.assertEqual(sent, 8192)  # the third chunk crossed 10000 bytes
        self.assertEqual(emu.events("install received"), [])
        self.assertEqual(len(emu.events("fault")), 1)


if __name__ == "__main__":
    enter_namespace()
    unittest.main(verbosity=2)
