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
FRAMEWORK_RES = "/usr/share/android-framework-res/framework-res.apk"
LEANBACK = "android.intent.category.LEANBACK_LAUNCHER"
LAUNCHER = "android.intent.category.LAUNCHER"


def install_apk_tools():
    """aapt and the framework resources build the test APKs; apt-get needs the network,
    so this runs before the namespace is entered."""
    if shutil.which("aapt") and os.path.exists(FRAMEWORK_RES):
        return
    install = ["apt-get", "install", "-y", "-q", "aapt", "android-framework-res"]
    if subprocess.run(install, stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(install, check=True, stdout=subprocess.DEVNULL)


def enter_namespace():
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    install_apk_tools()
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


_APKS = {}


def apks():
    """The test APKs, made once: a TV app's base and two config splits, a split of another
    package, a split of a newer version, and a phone app."""
    if not _APKS:
        sample, tv = "com.kestrova.sample", [(".TvActivity", LEANBACK)]
        _APKS.update(
            base=build_apk("base.apk", sample, 7, "1.7", launchers=tv),
            xhdpi=build_apk("config.xhdpi.apk", sample, 7, split="config.xhdpi"),
            armv7=build_apk("config.armeabi_v7a.apk", sample, 7, split="config.armeabi_v7a"),
            other=build_apk("other.apk", "com.kestrova.other", 7, split="config.xhdpi"),
            newer=build_apk("newer.apk", sample, 8, split="config.armeabi_v7a"),
            phone=build_apk("phone.apk", "com.kestrova.phone", 12, "2.0", launchers=[("Main", LAUNCHER)]))
    return _APKS


def setUpModule():
    Session.start()


def tearDownModule():
    Session.stop()


def adb(*args, timeout=30, stdin=None):
    r = subprocess.run(["adb", *args], env=Session.env, capture_output=True, text=True,
                       timeout=timeout, **({"input": stdin} if stdin is not None
                                            else {"stdin": subprocess.DEVNULL}))
    return r.returncode, r.stdout, r.stderr


MANIFEST = """<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android" package="{package}"
    android:versionCode="{code}" {extra}>
  <uses-sdk android:minSdkVersion="21" android:targetSdkVersion="25"/>
  <application android:hasCode="false">{activities}</application>
</manifest>
"""
ACTIVITY = """<activity android:name="{name}"><intent-filter>
  <action android:name="android.intent.action.MAIN"/><category android:name="{category}"/>
</intent-filter></activity>"""


def build_apk(name, package, code, version_name=None, split=None, launchers=()):
    """An APK made by Android's own aapt (a manifest only), in the session's folder."""
    folder = os.path.join(Session.tmp, "apk-" + name)
    os.makedirs(folder)
    extra = f'android:versionName="{version_name}"' if version_name else ""
    extra += f' split="{split}"' if split else ""
    activities = "".join(ACTIVITY.format(name=n, category=c) for n, c in launchers)
    with open(os.path.join(folder, "AndroidManifest.xml"), "w") as f:
        f.write(MANIFEST.format(package=package, code=code, extra=extra, activities=activities))
    path = os.path.join(folder, name)
    subprocess.run(["aapt", "package", "-M", os.path.join(folder, "AndroidManifest.xml"),
                    "-I", FRAMEWORK_RES, "-F", path], check=True, capture_output=True)
    return path


def badging(path):
    """aapt's own reading of an APK: the oracle for what the emulator must have read."""
    out = subprocess.run(["aapt", "dump", "badging", path], check=True, capture_output=True,
                         text=True).stdout
    return dict(re.findall(r"(\w+)='([^']*)'", out.splitlines()[0]))


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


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

    def state(self):
        """What the device holds now (files, open sessions, packages), on request."""
        count = len(self.events("device state"))
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while len(self.events("device state")) == count:
            if time.monotonic() > deadline:
                raise AssertionError("no device state logged")
            time.sleep(0.02)
        return self.events("device state")[-1]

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

    def connected(self, *options, **kw):
        emu = self.start("--no-auth", *options, **kw)
        self.assertEqual(adb("connect", emu.serial), (0, f"connected to {emu.serial}\n", ""))
        return emu

    def test_tv_facts_in_one_shell_round_trip(self):
        facts = ("getprop ro.build.version.sdk; getprop ro.build.version.fireos; "
                 "getprop ro.product.cpu.abilist; getprop ro.product.cpu.abi2; "
                 "getprop ro.sf.lcd_density; getprop persist.sys.locale; "
                 "settings get global device_name; df -k /data 2>/dev/null; "
                 "dumpsys package com.kestrova.old; pm path com.kestrova.old")
        old_package = ("\n    versionCode=3 minSdk=21 targetSdk=25\n    versionName=0.3\n",
                       "package:/data/app/com.kestrova.old-1/base.apk\n")
        # df's rows by hand from toybox's and toolbox's printf formats.
        toybox = ("Filesystem      1K-blocks\tUsed  Available Use% Mounted on\n"
                  "/dev/block/dm-0   4758292    1258292    3500000  27% /data\n")
        toolbox = ("Filesystem               Size     Used     Free   Blksize\n"
                   "/data                    4.6G     1.2G     3.4G   4096\n")
        cases = [
            ("Fire OS 6, toybox", [], "25\n6.2.9.5\narmeabi-v7a,armeabi\narmeabi\n320\nen-US\nDen TV\n",
             toybox),
            ("old system", ["--sdk", "22", "--fireos", "5.2.6.3", "--no-abilist", "--df-style", "toolbox",
                            "--density", "213", "--locale", "de-DE", "--free-kb", "3530000"],
             "22\n5.2.6.3\n\narmeabi\n213\nde-DE\nDen TV\n", toolbox),
        ]
        for name, options, props, df in cases:
            with self.subTest(case=name):
                emu = self.connected("--installed", "com.kestrova.old=3:0.3", "--free-kb", "3500000",
                                     "--device-name", "Den TV", *options)
                rc, out, err = adb("-s", emu.serial, "shell", facts)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(props + df), out)
                self.assertIn("  Package [com.kestrova.old]", out)
                self.assertIn(old_package[0], out)
                self.assertTrue(out.endswith(old_package[1]), out)

        unknown = [("dumpsys package com.nope", (0, "\nDexopt state:\n  Unable to find package: com.nope\n", "")),
                   ("pm path com.nope", (1, "", "")),
                   ("pm list packages", (0, "package:com.kestrova.old\n", "")),
                   ("df -k /nope", (1, "Filesystem      1K-blocks\tUsed  Available Use% Mounted on\n",
                                    "df: '/nope': No such file or directory\n")),
                   # And-or lists run as sh runs them; exit ends the list.
                   ("nosuchcmd 2>/dev/null || echo fallback; getprop ro.build.version.sdk && echo yes; "
                    "nosuchcmd 2>/dev/null && echo never; exit 4; echo after", (4, "fallback\n25\nyes\n", "")),
                   ("echo 'a;b' && echo \"c || d\"", (0, "a;b\nc || d\n", ""))]
        emu = self.connected("--installed", "com.kestrova.old=3:0.3")
        for command, expected in unknown:
            with self.subTest(command=command):
                self.assertEqual(adb("-s", emu.serial, "shell", command), expected)

    def test_install_multiple_with_and_without_cmd_then_launch(self):
        a = apks()
        files = [a["base"], a["xhdpi"], a["armv7"]]
        oracle = badging(a["base"])
        for features, tool in [("shell_v2,cmd", "exec:cmd package"), ("shell_v2", "exec:pm")]:
            with self.subTest(features=features):
                emu = self.connected("--features", features)
                t = emu.serial
                self.assertEqual(adb("-s", t, "install-multiple", "-r", *files), (0, "Success\n", ""))
                services = [e["service"] for e in emu.events("service opened")]
                self.assertTrue(services[-1].startswith(tool + " install-commit"), services)
                created, = emu.events("session created")
                self.assertEqual(created["total"], sum(os.path.getsize(f) for f in files))
                self.assertEqual([(e["name"], e["size"], e["sha256"]) for e in emu.events("session write")],
                                 [(os.path.basename(f), os.path.getsize(f), sha256_file(f)) for f in files])
                committed, = emu.events("session committed")
                self.assertEqual((committed["id"], committed["package"], committed["success"]),
                                 (created["id"], oracle["name"], True))
                self.assertEqual(emu.state()["open_sessions"], [])

                rc, out, _ = adb("-s", t, "shell", f"dumpsys package {oracle['name']}")
                self.assertIn(f"\n    versionCode={oracle['versionCode']} minSdk=21 targetSdk=25\n"
                              f"    versionName={oracle['versionName']}\n", out)
                code = f"package:/data/app/{oracle['name']}-1"
                self.assertEqual(adb("-s", t, "shell", f"pm path {oracle['name']}"),
                                 (0, f"{code}/base.apk\n{code}/split_{badging(a['xhdpi'])['split']}.apk\n"
                                     f"{code}/split_{badging(a['armv7'])['split']}.apk\n", ""))

        def args(category):
            return "".join(f"  bash arg: {w}\n" for w in ("-p", oracle["name"], "-c", category, "1"))
        launches = [
            (f"monkey -p {oracle['name']} -c {LEANBACK} 1",
             (0, args(LEANBACK) + "Events injected: 1\n## Network stats: elapsed time=21ms (0ms mobile, "
                                  "0ms wifi, 21ms not connected)\n", "")),
            (f"monkey -p {oracle['name']} -c {LAUNCHER} 1",
             (252, args(LAUNCHER) + "** No activities found to run, monkey aborted.\n", "")),
            (f"am start -n {oracle['name']}/.TvActivity",
             (0, f"Starting: Intent {{ cmp={oracle['name']}/.TvActivity }}\n", "")),
            (f"am start -a android.intent.action.MAIN -c {LEANBACK} {oracle['name']}",
             (0, f"Starting: Intent {{ act=android.intent.action.MAIN cat=[{LEANBACK}] pkg={oracle['name']} }}\n",
              "")),
            (f"am start -a android.intent.action.MAIN -c {LAUNCHER} {oracle['name']}",
             (0, f"Starting: Intent {{ act=android.intent.action.MAIN cat=[{LAUNCHER}] pkg={oracle['name']} }}\n",
              f"Error: Activity not started, unable to resolve Intent {{ act=android.intent.action.MAIN "
              f"cat=[{LAUNCHER}] flg=0x10000000 pkg={oracle['name']} }}\n")),
            (f"am start -n {oracle['name']}/.Nope",
             (0, f"Starting: Intent {{ cmp={oracle['name']}/.Nope }}\n",
              f"Error type 3\nError: Activity class {{{oracle['name']}/{oracle['name']}.Nope}} does not exist.\n")),
        ]
        for command, expected in launches:
            with self.subTest(command=command):
                self.assertEqual(adb("-s", t, "shell", command), expected)
        self.assertEqual([(e["tool"], e.get("category"), e.get("activity"), e.get("component"))
                          for e in emu.events("app launched")],
                         [("monkey", LEANBACK, f"{oracle['name']}.TvActivity", None),
                          ("am", None, None, f"{oracle['name']}/{oracle['name']}.TvActivity"),
                          ("am", LEANBACK, f"{oracle['name']}.TvActivity", None)])

    def test_install_multiple_refusals_install_nothing(self):
        a = apks()
        broken = os.path.join(os.path.dirname(a["xhdpi"]), "broken.apk")
        shutil.copy(a["xhdpi"], broken)
        emu = self.connected("--fail-session-write", "broken.apk")
        t = emu.serial
        base, other = badging(a["base"])["name"], badging(a["other"])["name"]
        cases = [
            ("mixed packages", [a["base"], a["other"]],
             "adb: failed to finalize session\nFailure [INSTALL_FAILED_INVALID_APK: "
             "/data/app/vmdl{id}.tmp/other.apk package " + other + " inconsistent with " + base + "]\n"),
            ("mixed versions", [a["base"], a["newer"]],
             "adb: failed to finalize session\nFailure [INSTALL_FAILED_INVALID_APK: "
             "/data/app/vmdl{id}.tmp/newer.apk version code 8 inconsistent with 7]\n"),
            ("no base", [a["xhdpi"], a["armv7"]],
             "adb: failed to finalize session\nFailure [INSTALL_FAILED_INVALID_APK: "
             "Full install must include a base package]\n"),
            ("split twice", [a["base"], a["xhdpi"], broken.replace("broken", "again")],
             "adb: failed to finalize session\nFailure [INSTALL_FAILED_INVALID_APK: "
             "Split config.xhdpi was defined multiple times]\n"),
            ("write fails", [a["base"], broken],
             f'adb: failed to write "{broken}"\nError: failed to write; write failed: ENOSPC '
             "(No space left on device)\n"),
        ]
        shutil.copy(a["xhdpi"], broken.replace("broken", "again"))
        for name, files, stderr in cases:
            with self.subTest(case=name):
                rc, out, err = adb("-s", t, "install-multiple", "-r", *files)
                session = emu.events("session created")[-1]["id"]
                self.assertEqual((rc, out, err), (1, "", stderr.replace("{id}", str(session))))
        self.assertEqual([e["success"] for e in emu.events("session committed")], [False] * 4)
        self.assertEqual([e["id"] for e in emu.events("session abandoned")],
                         [emu.events("session created")[-1]["id"]])
        state = emu.state()
        self.assertEqual((state["open_sessions"], state["packages"]), ([], {}))

        # A sound set that the package manager refuses as scripted.
        emu = self.connected("--pm-answer", DOWNGRADE + "\n")
        self.assertEqual(adb("-s", emu.serial, "install-multiple", "-r", a["base"], a["xhdpi"]),
                         (1, "", f"adb: failed to finalize session\n{DOWNGRADE}\n"))
        self.assertEqual(emu.state()["packages"], {})

    def test_pm_session_from_pushed_files_and_abandon(self):
        a = apks()
        emu = self.connected("--features", "shell_v2")
        t = emu.serial
        for f in (a["base"], a["xhdpi"]):
            self.assertEqual(adb("-s", t, "push", f, "/data/local/tmp/")[0], 0)
        rc, out, _ = adb("-s", t, "shell", "pm install-create -r -S 0")
        session = re.fullmatch(r"Success: created install session \[(\d+)\]\n", out).group(1)
        for f in (a["base"], a["xhdpi"]):
            name = os.path.basename(f)
            self.assertEqual(adb("-s", t, "shell", f"pm install-write -S {os.path.getsize(f)} {session} "
                                                   f"{name} /data/local/tmp/{name}"),
                             (0, f"Success: streamed {os.path.getsize(f)} bytes\n", ""))
        self.assertEqual(adb("-s", t, "shell", f"pm install-commit {session}"), (0, "Success\n", ""))
        self.assertEqual(adb("-s", t, "shell", f"pm install-commit {session}"),
                         (1, "", f"Error: java.lang.SecurityException: Caller has no access to session {session}\n"))
        rc, out, _ = adb("-s", t, "shell", "pm install-create")
        left = re.search(r"\[(\d+)\]", out).group(1)
        self.assertEqual(emu.state()["open_sessions"], [{"id": int(left), "names": []}])
        self.assertEqual(adb("-s", t, "shell", f"pm install-abandon {left}"), (0, "Success\n", ""))
        state = emu.state()
        self.assertEqual(state["open_sessions"], [])
        self.assertEqual(state["packages"], {badging(a["base"])["name"]: {
            "versionCode": 7, "versionName": "1.7", "splits": ["config.xhdpi"]}})

    def test_single_install_records_what_the_manifest_says(self):
        a = apks()
        emu = self.connected()
        oracle = badging(a["phone"])
        self.assertEqual(adb("-s", emu.serial, "install", "-r", a["phone"]),
                         (0, "Performing Streamed Install\nSuccess\n", ""))
        installed, = emu.events("package installed")
        self.assertEqual((installed["package"], str(installed["versionCode"]), installed["versionName"],
                          installed["launchers"]),
                         (oracle["name"], oracle["versionCode"], oracle["versionName"], [LAUNCHER]))
        # Not an APK: installed as the package manager says, nothing recorded.
        junk = os.path.join(emu.dir, "junk.apk")
        write_apk(junk, 1000)
        self.assertEqual(adb("-s", emu.serial, "install", "-r", junk)[0], 0)
        self.assertEqual(emu.events("manifest unreadable")[-1]["reason"], "not a ZIP file")
        self.assertEqual(list(emu.state()["packages"]), [oracle["name"]])

    def test_obb_push_and_a_send_that_fails_half_way(self):
        emu = self.connected("--sync-fail-after-bytes", "100000:No space left on device")
        t = emu.serial
        small, big = os.path.join(emu.dir, "main.obb"), os.path.join(emu.dir, "patch.obb")
        digest = write_apk(small, 50000)
        write_apk(big, 300000)
        remote = "/sdcard/Android/obb/com.kestrova.sample/main.7.com.kestrova.sample.obb"
        # adb STATs the target: /sdcard/Android/obb, and a folder that holds a pushed file,
        # are directories, and the file goes into them under its own name.
        for target, landed in [("/sdcard/Android/obb", "/sdcard/Android/obb/main.obb"),
                               (remote, remote),
                               ("/sdcard/Android/obb/com.kestrova.sample",
                                "/sdcard/Android/obb/com.kestrova.sample/main.obb")]:
            self.assertEqual(adb("-s", t, "push", small, target)[0], 0)
            pushed = emu.events("file pushed")[-1]
            self.assertEqual((pushed["path"], pushed["sha256"]), (landed, digest))
        self.assertEqual([e["obb_package"] for e in emu.events("file pushed")],
                         [None, "com.kestrova.sample", "com.kestrova.sample"])
        rc, out, err = adb("-s", t, "push", big, "/sdcard/Android/obb/com.kestrova.sample/patch.obb")
        # adb 29 reports it on stdout, before its summary line.
        self.assertEqual((rc, err), (1, ""))
        self.assertEqual(out.split("\n")[0], f"adb: error: failed to copy '{big}' to "
                         "'/sdcard/Android/obb/com.kestrova.sample/patch.obb': remote No space left on device")
        self.assertIn(": 0 files pushed", out)
        self.assertEqual(emu.events("sync ended after failure")[0]["last"], "DONE")
        self.assertEqual([f["path"] for f in emu.state()["files"]],
                         ["/sdcard/Android/obb/com.kestrova.sample/main.7.com.kestrova.sample.obb",
                          "/sdcard/Android/obb/com.kestrova.sample/main.obb", "/sdcard/Android/obb/main.obb"])
        self.assertEqual(adb("-s", t, "shell", "echo still here"), (0, "still here\n", ""))

    def test_shell_v2_cat_ends_with_the_hosts_stdin(self):
        emu = self.connected()
        cases = [("cat", None, (0, "", "")), ("cat", "hello\nworld\n", (0, "hello\nworld\n", "")),
                 ("read x", None, (1, "", "")), ("read x", "line\nmore", (0, "", ""))]
        for command, stdin, expected in cases:
            with self.subTest(command=command, stdin=stdin):
                started = time.monotonic()
                self.assertEqual(adb("-s", emu.serial, "shell", command, stdin=stdin), expected)
                self.assertLess(time.monotonic() - started, 5)
        self.assertEqual([(e["command"], e["by"], e["bytes"]) for e in emu.events("stdin ended")],
                         [("cat", "close-stdin", 0), ("cat", "close-stdin", 12), ("read", "close-stdin", 0)])
        self.assertEqual([e["bytes"] for e in emu.events("line read")], [4])

    def test_allow_once_prompts_again_on_the_next_connection(self):
        emu = self.start("--prompt", "allow-once-after:0.2")
        t = emu.serial
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                self.assertEqual(adb("connect", t), (0, f"failed to authenticate to {t}\n", ""))
                emu.wait_event("key allowed once", lambda e: len(emu.events("key allowed once")) == attempt)
                self.assertEqual(adb("-s", t, "wait-for-device", timeout=15)[0], 0)
                self.assertEqual(adb("-s", t, "shell", "echo hi"), (0, "hi\n", ""))
                self.assertEqual(adb("disconnect", t)[0], 0)
        self.assertEqual([e["count"] for e in emu.events("prompt shown")], [1, 2])
        self.assertEqual(emu.events("key trusted"), [])
        self.assertFalse(os.path.exists(emu.keys_path) and open(emu.keys_path).read())

    def test_real_adb_29_knows_no_stls_and_gives_up(self):
        emu = self.start("--tls")
        t = emu.serial
        started = time.monotonic()
        self.assertEqual(adb("connect", t), (0, f"failed to connect to {t}\n", ""))
        self.assertGreater(time.monotonic() - started, 9)  # its 10 s handshake timeout
        self.assertEqual(len(emu.events("tls requested")), 1)
        self.assertEqual(emu.events("host answered stls"), [])
        # adb 29's own banner carries no NUL at its end.
        self.assertFalse(emu.events("host connect")[0]["banner_nul_terminated"])

    def test_real_adb_copes_with_messages_in_pieces(self):
        emu = self.connected("--pieces", "5:0")
        apk = os.path.join(emu.dir, "app.apk")
        write_apk(apk, 20000)
        self.assertEqual(adb("-s", emu.serial, "shell", "echo hi"), (0, "hi\n", ""))
        self.assertEqual(adb("-s", emu.serial, "install", "-r", apk),
                         (0, "Performing Streamed Install\nSuccess\n", ""))
        self.assertEqual(len(emu.events("sending in pieces")), 1)

    def record(self, emu):
        if os.environ.get("ADB_EMULATOR_TEST_RECORD"):
            for e in emu.events("service opened"):
                print("service line:", repr(e["service"]), file=sys.stderr)


def command(name):
    return struct.unpack("<I", name)[0]


CNXN, AUTH, OPEN, OKAY, WRTE, CLSE, STLS = (command(n) for n in (b"CNXN", b"AUTH", b"OPEN", b"OKAY",
                                                                 b"WRTE", b"CLSE", b"STLS"))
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

    def connect(self, version=0x01000001, banner=b"host::\0"):
        self.send(CNXN, version, HOST_MAX, banner)

    def open(self, local_id, service):
        """OPEN and the device's OKAY: the device's id for the stream."""
        self.send(OPEN, local_id, 0, service.encode() + b"\0")
        m = self.recv()
        assert (m["cmd"], m["arg1"]) == (OKAY, local_id), m
        return m["arg0"]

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

    def test_tls_device_answers_cnxn_with_stls(self):
        emu = Emulator("--tls")
        self.addCleanup(lambda: self.assertEqual(emu.stop(), 0))
        client = RawClient(emu.port)
        self.addCleanup(client.close)
        client.connect()
        m = client.recv()
        self.assertEqual((m["cmd"], m["arg0"], m["arg1"], m["data"]), (STLS, 0x01000000, 0, b""))
        client.send(STLS, 0x01000000, 0)
        self.assertTrue(client.closed_by_peer())
        self.assertEqual([e["version"] for e in emu.events("host answered stls")], ["0x01000000"])

    def test_open_with_arg1_is_refused_and_the_link_stays(self):
        emu, client = self.start()
        client.connect(banner=b"host::features=shell_v2")  # no NUL, as some clients send
        self.assertEqual(client.recv()["cmd"], CNXN)
        client.send(OPEN, 5, 65536, b"shell:echo hi\0")
        m = client.recv()
        self.assertEqual((m["cmd"], m["arg0"], m["arg1"]), (CLSE, 0, 5))
        client.open(6, "shell:echo hi")
        self.assertEqual(client.recv()["data"], b"hi\n")
        self.assertIn("OPEN arg1 65536", emu.wait_event("protocol error")[0]["reason"])
        host, = emu.events("host connect")
        self.assertEqual((host["banner_raw"], host["banner_nul_terminated"]),
                         ("host::features=shell_v2", False))

    def test_messages_go_out_in_pieces(self):
        emu, client = self.start("--pieces", "7:30")
        client.connect()
        sizes, data = [], b""
        while len(data) < 24 or len(data) < 24 + struct.unpack_from("<I", data, 12)[0]:
            chunk = client.sock.recv(65536)
            sizes.append(len(chunk))
            data += chunk
        self.assertEqual(data[:4], b"CNXN")
        self.assertLessEqual(max(sizes), 7)
        self.assertGreater(len(sizes), 24 // 7)

    def test_tiny_max_payload_only_when_allowed(self):
        refused = subprocess.run([sys.executable, EMULATOR, "--port", "0", "--max-payload", "256"],
                                 capture_output=True, text=True, timeout=10)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--allow-tiny-payload", refused.stderr)
        emu, client = self.start("--max-payload", "256", "--allow-tiny-payload",
                                 script={"chatty": {"stdout": "z" * 1000}})
        client.connect()
        self.assertEqual(client.recv()["arg1"], 256)
        client.open(1, "shell:chatty")
        sizes = []
        while sum(sizes) < 1000:
            m = client.recv()
            sizes.append(len(m["data"]))
            client.send(OKAY, 1, m["arg0"])
        self.assertEqual(sizes, [256, 256, 256, 232])

    def test_flood_of_empty_shell_v2_packets(self):
        emu, client = self.start("--max-payload", "4096",
                                 script={"flood": {"flood": 5000, "exit": 0}})
        client.connect()
        self.assertEqual(client.recv()["cmd"], CNXN)
        client.open(1, "shell,v2,raw:flood")
        out = client.output_until_close(1)
        packets = [out[i:i + 5] for i in range(0, len(out) - 6, 5)]
        self.assertEqual(packets, [b"\x01\0\0\0\0"] * 5000)
        self.assertEqual(out[-6:], b"\x03\x01\0\0\0\0")
        # 819 five-byte packets fill a 4096-byte WRTE.
        self.assertEqual(emu.events("flood sent")[0]["writes"], -(-5000 // 819))

    def test_cat_waits_for_close_stdin(self):
        def packet(kind, data=b""):
            return struct.pack("<BI", kind, len(data)) + data

        emu, client = self.start()
        client.connect()
        self.assertEqual(client.recv()["cmd"], CNXN)
        device = client.open(1, "shell,v2,raw:cat")
        client.send(WRTE, 1, device, packet(0, b"ping"))
        self.assertEqual(client.recv()["cmd"], OKAY)
        echoed = client.recv()
        self.assertEqual(echoed["data"], packet(1, b"ping"))
        client.send(OKAY, 1, device)
        client.sock.settimeout(0.5)  # a client that never closes stdin waits for ever
        self.assertRaises(socket.timeout, client.recv_exact, 1)
        client.sock.settimeout(5)
        client.send(WRTE, 1, device, packet(4))
        self.assertEqual(client.recv()["cmd"], OKAY)
        self.assertEqual(client.output_until_close(1), packet(3, b"\0"))

    def test_sessions_left_open_and_files_kept_are_listed_at_shutdown(self):
        emu, client = self.start()
        client.connect()
        self.assertEqual(client.recv()["cmd"], CNXN)
        client.open(1, "exec:cmd package install-create -S 10")
        created = client.output_until_close(1)
        session = re.fullmatch(rb"Success: created install session \[(\d+)\]\n", created).group(1)
        client.open(2, f"exec:cmd package install-write -S 4 {session.decode()} base.apk -")
        client.send(WRTE, 2, 2, b"abcd")
        self.assertEqual(client.recv()["cmd"], OKAY)
        self.assertEqual(client.output_until_close(2), b"Success: streamed 4 bytes\n")
        self.assertEqual(emu.stop(), 0)
        state = emu.events("device state")[-1]
        self.assertEqual((state["reason"], state["open_sessions"]),
                         ("stopped", [{"id": int(session), "names": ["base.apk"]}]))
        self.assertEqual(emu.events("manifest unreadable")[0]["reason"], "not a ZIP file")


if __name__ == "__main__":
    enter_namespace()
    unittest.main(verbosity=2)
