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
  --allow-tiny-payload    let --max-payload go below 4096 (down to 16): a hostile device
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
                            allow-once-after:SECONDS  "Allow" without "Always allow": the key
                                                 is trusted for that connection only, and
                                                 a new connection prompts again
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
  --tls                   answer the host's CNXN with STLS (version 0x01000000), as a
                          device with Wireless debugging's TLS does; the TLS handshake
                          itself is not emulated: a host's STLS drops the link
  --pieces BYTES:MS       every message the device sends goes out in pieces of at most
                          BYTES, with MS milliseconds between them (headers split too)
  --sync-fail-after-bytes N:TEXT  a sync SEND fails once N data bytes came: FAIL with TEXT
                          at once, then, as adbd does, the host's DATA is read and dropped
                          until its DONE and the sync service ends; no file is kept
  --sdk N / --release V   ro.build.version.sdk / .release (default 25 / 7.1.2)
  --fireos V              Fire OS version (default 6.2.9.5): ro.build.version.fireos=V,
                          ro.build.version.name="Fire OS V (NUMBER)", ro.build.mktg.fireos,
                          ro.build.version.number, as Fire OS build.prop files carry them
  --abilist LIST          ro.product.cpu.abilist (default armeabi-v7a,armeabi); abi and
                          abi2 are its first two, abilist32/abilist64 its parts
  --no-abilist            an old system without ro.product.cpu.abilist*
  --density N             ro.sf.lcd_density (default 320)
  --locale TAG            persist.sys.locale and ro.product.locale (default en-US)
  --device-name NAME      `settings get global device_name` (default "Fire TV Stick 4K")
  --free-kb N             free space of /data in KiB for df (default 4000000)
  --df-style STYLE        toybox (default: Fire OS 6 and later) or toolbox (the old df:
                          Size/Used/Free/Blksize, every argument taken as a path)
  --installed PKG=VERSIONCODE:VERSIONNAME  a package already on the TV (repeatable)
  --fail-session-write NAME  an install session's write of this split name fails with
                          "Error: failed to write; write failed: ENOSPC (No space left on
                          device)" (after its input was read); repeatable
  --event-log PATH        JSON lines, one per event (connection, auth, prompt shown with
                          its device-wide count, key trusted, key allowed once, service
                          opened, shell command, install received, install answered,
                          manifest unreadable, package installed, session created, session
                          write, session write failed, session committed, session
                          abandoned, app launched, app not launched, stdin ended, line
                          read, flood sent, file pushed (with obb_package), file removed,
                          sync failed, sync ended after failure, tls requested, host
                          answered stls, sending in pieces, protocol error, device state,
                          ...). "host connect" carries the host's banner raw and whether
                          it ended with a NUL. SIGHUP logs "device state" (files kept,
                          open sessions, packages); so does the stop

Built-in shell: command lists with `;`, `&&` and `||` (as sh: `exit` ends the list), each
command with its own `2>/dev/null`, `>/dev/null`, `2>&1`, `</dev/null`. Commands:
  echo ARGS; exit [N]; getprop [NAME]; settings get global device_name ("null" for other
  names); df [-k] [PATH] (toybox: "Filesystem      1K-blocks\tUsed  Available Use% Mounted
  on" and rows "%s% *lld % 10lld % 10lld % 3lld%% %s"; toolbox: "Filesystem
  Size     Used     Free   Blksize" and rows "%-20s  %4lld.%1lld%c  ...   4096");
  cmd package install [-r ...] -S SIZE (reads exactly SIZE bytes of stream input, or fewer
  with --pm-answer-after-bytes, then answers the package manager's text);
  pm install [-r ...] PATH (a file pushed earlier through sync:);
  cmd package / pm install-create [-r] [-S TOTAL] -> "Success: created install session [N]";
  install-write [-S SIZE] N NAME [-|PATH] (SIZE bytes of input, or a pushed file) ->
  "Success: streamed SIZE bytes"; install-commit N -> "Success" (or the --pm-answer text)
  or "Failure [INSTALL_FAILED_INVALID_APK: ...]" with PackageInstallerSession's reasons
  (No packages staged; Split X was defined multiple times; /data/app/vmdlN.tmp/NAME package
  P inconsistent with Q; ... version code V inconsistent with W; Full install must include
  a base package); install-abandon N -> "Success"; an unknown session: cmd's "Security
  exception: Caller has no access to session N" (exit 255), pm's "Error:
  java.lang.SecurityException: Caller has no access to session N" (exit 1);
  pm path PKG ("package:/data/app/PKG-1/base.apk" and split_NAME.apk lines, or exit 1);
  pm list packages [-f] [FILTER]; dumpsys package [PKG] (Nougat's block with
  "    versionCode=N minSdk=M targetSdk=T" and "    versionName=V"; an unknown package:
  "\nDexopt state:\n  Unable to find package: PKG", or the one line on --sdk 31 and later);
  monkey -p PKG -c CATEGORY 1 ("  bash arg: ..." lines, then "Events injected: 1" and the
  network stats line, or "** No activities found to run, monkey aborted." and exit 252);
  am start [-a ACTION] [-c CATEGORY] [-n PKG/ACTIVITY] [PKG] ("Starting: Intent { ... }";
  to stderr "Error type 3" and "Error: Activity class {PKG/CLASS} does not exist.", or
  "Error: Activity not started, unable to resolve Intent { ... }"; exit 0 as Nougat's am);
  cat (echoes stdin until shell v2's close-stdin, then exit 0; waits for ever otherwise);
  read [VAR] (one line of stdin; exit 1 at close-stdin); rm [-f] PATH.
Anything else prints "/system/bin/sh: NAME: not found" to stderr and exits 127.
A --shell-script entry may also hold "flood": N (and "flood_bytes": K): N shell v2 stdout
packets of K bytes, as many to a WRTE as the max payload takes.

Installs keep the first 4 MiB of their input; when the APK's first ZIP entry is
AndroidManifest.xml (stored or deflated) its binary XML gives the package, versionCode,
versionName, split, minSdk/targetSdk and the MAIN activities' categories, and a successful
install (single or session) records the package. An unreadable manifest records nothing
(event "manifest unreadable"); a session checks only the parts it could read.

Services: shell:CMD (raw, no exit status), shell,v2,...:CMD (shell protocol v2, when
shell_v2 is advertised), exec:CMD (raw), sync: (STAT, SEND, LIST, QUIT; file data is
hashed on the fly and only size, sha256, mtime and the first 4 MiB are kept; files stay
across connections; /sdcard/Android, /sdcard/Android/obb and any folder that holds a
pushed file STAT as directories, and SEND makes the parent folders, as adbd does). Any other service is
refused with CLSE(0, host id). Streams run side by side; each direction has at most one
WRTE in flight, and the device answers a host WRTE with OKAY only once the service has
taken the data, so memory stays bounded however large an install is.

Like adbd, the device drops the whole connection (event "protocol error" with the
reason) on a bad magic, an unknown command, a payload over its max payload, a wrong
checksum while checksums are in use, or a second WRTE on a stream before its OKAY.
Messages before the host's CNXN are ignored, and so are OKAY/WRTE/CLSE for streams that
are not open. An OPEN whose arg1 is not 0 (a window size, without delayed acks agreed) is
refused with CLSE(0, host id) and logged as a protocol error; the link stays.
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
import zlib

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_STLS = 0x534C5453
KNOWN_COMMANDS = {A_CNXN, A_AUTH, A_OPEN, A_OKAY, A_CLSE, A_WRTE, A_SYNC, A_STLS}
STLS_VERSION = 0x01000000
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
KNOWN_DIRECTORIES = {"/", "/data", "/data/local", "/data/local/tmp", "/sdcard", "/sdcard/Android",
                     "/sdcard/Android/obb", "/sdcard/Android/data"}
OBB_ROOT = "/sdcard/Android/obb/"
S_IFDIR, S_IFREG = 0o040000, 0o100000
ABIS_64 = ("arm64-v8a", "x86_64", "mips64")
DATA_USED_KB = 1258292  # what the system and the apps already take on /data


def checksum(data):
    return sum(data) & 0xFFFFFFFF


def command_name(cmd):
    return struct.pack("<I", cmd).decode("latin-1")


# ---- APKs: the first ZIP entry and Android's binary XML, just enough to know an app
HEAD_BYTES = 4 << 20  # what is kept of every install's input, to read its manifest
MANIFEST_MAX = 8 << 20
CATEGORY_LAUNCHER = "android.intent.category.LAUNCHER"
CATEGORY_LEANBACK = "android.intent.category.LEANBACK_LAUNCHER"
ACTION_MAIN = "android.intent.action.MAIN"
ATTR_IDS = {0x01010003: "name", 0x0101021B: "versionCode", 0x0101021C: "versionName",
            0x0101020C: "minSdkVersion", 0x01010270: "targetSdkVersion"}
RES_STRING_POOL, RES_XML, RES_XML_RESOURCE_MAP = 0x0001, 0x0003, 0x0180
RES_XML_START_ELEMENT, RES_XML_END_ELEMENT = 0x0102, 0x0103
TYPE_STRING, TYPE_INT_DEC, TYPE_INT_HEX = 0x03, 0x10, 0x11


class ManifestError(Exception):
    pass


def first_zip_entry(head):
    """(name, data) of the first entry of a ZIP whose first bytes are `head`."""
    if len(head) < 30 or head[:4] != b"PK\x03\x04":
        raise ManifestError("not a ZIP file")
    _, _, flags, method, _, _, _, csize, usize, nlen, xlen = struct.unpack_from("<IHHHHHIIIHH", head)
    name = head[30:30 + nlen].decode("utf-8", "replace")
    start = 30 + nlen + xlen
    if method == 0:
        if flags & 8 or start + usize > len(head):
            raise ManifestError(f"{name}: stored entry not within the first bytes")
        return name, head[start:start + usize]
    if method != 8:
        raise ManifestError(f"{name}: compression method {method}")
    body = head[start:start + csize] if csize and not flags & 8 else head[start:]
    inflater = zlib.decompressobj(-15)
    try:
        data = inflater.decompress(body, MANIFEST_MAX)
    except zlib.error as e:
        raise ManifestError(f"{name}: {e}") from None
    if not inflater.eof:
        raise ManifestError(f"{name}: deflated data cut short or over {MANIFEST_MAX} bytes")
    return name, data


def string_pool(data, at):
    _, header_size, size, count, _, flags, strings_start, _ = struct.unpack_from("<HHIIIIII", data, at)
    utf8 = bool(flags & 0x100)
    offsets = struct.unpack_from(f"<{count}I", data, at + header_size)
    base = at + strings_start
    out = []
    for off in offsets:
        i = base + off
        if utf8:
            i += 2 if data[i] & 0x80 else 1  # length in UTF-16 units, unused
            n = data[i]
            if n & 0x80:
                n = ((n & 0x7F) << 8) | data[i + 1]
                i += 2
            else:
                i += 1
            out.append(data[i:i + n].decode("utf-8", "replace"))
        else:
            n, = struct.unpack_from("<H", data, i)
            i += 2
            if n & 0x8000:
                n = ((n & 0x7FFF) << 16) | struct.unpack_from("<H", data, i)[0]
                i += 2
            out.append(data[i:i + 2 * n].decode("utf-16-le", "replace"))
    return out


def binary_xml_elements(data):
    """Yields ("start", name, {attribute: value}) and ("end", name, None)."""
    if len(data) < 8 or struct.unpack_from("<H", data)[0] != RES_XML:
        raise ManifestError("not Android binary XML")
    strings, ids = [], []
    at = struct.unpack_from("<H", data, 2)[0]
    while at + 8 <= len(data):
        kind, header_size, size = struct.unpack_from("<HHI", data, at)
        if size < 8 or at + size > len(data):
            raise ManifestError(f"chunk 0x{kind:04x} at {at} of {size} bytes runs past the end")
        if kind == RES_STRING_POOL:
            strings = string_pool(data, at)
        elif kind == RES_XML_RESOURCE_MAP:
            ids = list(struct.unpack_from(f"<{(size - header_size) // 4}I", data, at + header_size))
        elif kind in (RES_XML_START_ELEMENT, RES_XML_END_ELEMENT):
            ext = at + header_size
            _, name_index = struct.unpack_from("<II", data, ext)
            name = strings[name_index] if name_index < len(strings) else ""
            if kind == RES_XML_END_ELEMENT:
                yield "end", name, None
            else:
                attr_start, attr_size, attr_count = struct.unpack_from("<HHH", data, ext + 8)
                attrs = {}
                for n in range(attr_count):
                    a = ext + attr_start + n * attr_size
                    _, a_name, raw, _, _, value_type, value = struct.unpack_from("<IIIHBBI", data, a)
                    key = ATTR_IDS.get(ids[a_name]) if a_name < len(ids) else None
                    key = key or (strings[a_name] if a_name < len(strings) else "")
                    if value_type == TYPE_STRING or raw != 0xFFFFFFFF:
                        index = value if value_type == TYPE_STRING else raw
                        attrs[key] = strings[index] if index < len(strings) else ""
                    elif value_type in (TYPE_INT_DEC, TYPE_INT_HEX):
                        attrs[key] = value - (1 << 32) if value & 0x80000000 else value
                    else:
                        attrs[key] = f"@0x{value:08x}"
                yield "start", name, attrs
        at += size


def full_class_name(package, name):
    if name.startswith("."):
        return package + name
    return name if "." in name else f"{package}.{name}"


def read_manifest_info(head):
    """What the package manager reads of an APK: package, versionCode, versionName,
    split, minSdk/targetSdk and the activities with their MAIN categories."""
    name, data = first_zip_entry(head)
    if name != "AndroidManifest.xml":
        raise ManifestError(f"first entry is {name}, not AndroidManifest.xml")
    info = None
    path = []
    activity = None
    main_filter = None
    try:
        for event, tag, attrs in binary_xml_elements(data):
            if event == "end":
                if tag in ("activity", "activity-alias"):
                    activity = None
                elif tag == "intent-filter" and activity is not None and main_filter is not None:
                    if ACTION_MAIN in main_filter["actions"]:
                        activity["categories"].extend(main_filter["categories"])
                    main_filter = None
                path.pop() if path else None
                continue
            path.append(tag)
            if tag == "manifest" and info is None:
                info = {"package": attrs.get("package"), "versionCode": attrs.get("versionCode", 0),
                        "versionName": attrs.get("versionName"), "split": attrs.get("split"),
                        "minSdk": 1, "targetSdk": None, "activities": []}
            elif info is None:
                raise ManifestError(f"<{tag}> before <manifest>")
            elif tag == "uses-sdk":
                info["minSdk"] = attrs.get("minSdkVersion", 1)
                info["targetSdk"] = attrs.get("targetSdkVersion")
            elif tag in ("activity", "activity-alias") and path[-2:-1] == ["application"]:
                activity = {"name": full_class_name(info["package"] or "", str(attrs.get("name", ""))),
                            "categories": []}
                info["activities"].append(activity)
            elif tag == "intent-filter" and activity is not None:
                main_filter = {"actions": [], "categories": []}
            elif tag in ("action", "category") and main_filter is not None:
                main_filter["actions" if tag == "action" else "categories"].append(attrs.get("name"))
    except (struct.error, IndexError) as e:
        raise ManifestError(f"binary XML cut short: {e}") from None
    if not info or not info["package"]:
        raise ManifestError("no package in <manifest>")
    if info["targetSdk"] is None:
        info["targetSdk"] = info["minSdk"]
    return info


def parse_pm_options(words):
    """The package manager's install options: ({option: value}, other words)."""
    with_value = {"-S", "-i", "-p", "--abi", "--user", "--install-location", "--originating-uri",
                  "--referrer", "--force-uuid"}
    options, args = {}, []
    words = iter(words)
    for word in words:
        if word in with_value:
            options[word] = next(words, "")
        elif word.startswith("-") and word != "-":
            options[word] = True
        else:
            args.append(word)
    return options, args


def session_problem(session):
    """PackageInstallerSession's checks at commit (validateInstallLocked) over the parts
    whose manifest could be read, in the order they were written; None when they pass."""
    parts = session["parts"]
    if not parts:
        return "No packages staged"
    stage = f"/data/app/vmdl{session['id']}.tmp"
    seen = set()
    first = None
    readable = [p for p in parts if p["info"]]
    for part in readable:
        apk = part["info"]
        if apk["split"] in seen:
            split = "null" if apk["split"] is None else apk["split"]  # as Java prints it
            return f"Split {split} was defined multiple times"
        seen.add(apk["split"])
        first = first or apk
        tag = f"{stage}/{part['name']}"
        if apk["package"] != first["package"]:
            return f"{tag} package {apk['package']} inconsistent with {first['package']}"
        if apk["versionCode"] != first["versionCode"]:
            return f"{tag} version code {apk['versionCode']} inconsistent with {first['versionCode']}"
    if readable and len(readable) == len(parts) and None not in seen:
        return "Full install must include a base package"
    return None


def package_paths(package):
    code = f"/data/app/{package['package']}-1"
    return [f"{code}/base.apk"] + [f"{code}/split_{s}.apk" for s in package["splits"]]


def dumpsys_package(p):
    """The package's block of `dumpsys package` as Nougat prints it (the parts a client
    reads; indentation as the real one)."""
    name = p["package"]
    code = f"/data/app/{name}-1"
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(p["installed_at"]))
    lines = [
        "Packages:",
        f"  Package [{name}] ({p['hash']:07x}):",
        f"    userId={p['uid']}",
        f"    pkg=Package{{{p['hash'] + 1:07x} {name}}}",
        f"    codePath={code}",
        f"    resourcePath={code}",
        f"    legacyNativeLibraryDir={code}/lib",
        "    primaryCpuAbi=null",
        "    secondaryCpuAbi=null",
        f"    versionCode={p['versionCode']} minSdk={p['minSdk']} targetSdk={p['targetSdk']}",
        f"    versionName={p['versionName']}",
        f"    splits=[{', '.join(['base'] + p['splits'])}]",
        "    apkSigningVersion=2",
        f"    applicationInfo=ApplicationInfo{{{p['hash'] + 2:07x} {name}}}",
        "    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]",
        f"    dataDir=/data/user/0/{name}",
        "    supportsScreens=[small, medium, large, xlarge, resizeable, anyDensity]",
        f"    timeStamp={stamp}",
        f"    firstInstallTime={stamp}",
        f"    lastUpdateTime={stamp}",
        "    installPermissionsFixed=true installStatus=1",
        "    pkgFlags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]",
        "    User 0: ceDataInode=0 installed=true hidden=false suspended=false stopped=false "
        "notLaunched=false enabled=0",
        "",
    ]
    return "\n".join(lines) + "\n"


class ProtocolError(Exception):
    pass


class EventLog:
    def __init__(self, path):
        self.lock = threading.RLock()  # the signal handlers log too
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
        self.packages = {}  # package -> what dumpsys, pm and the launchers tell of it
        self.packages_lock = threading.Lock()
        for entry in args.installed or []:
            self.packages[entry["package"]] = self.package_record(entry, [])
        self.sessions = {}  # id -> {"id", "total", "arguments", "tool", "parts"}
        self.next_session = 1000000000 + int.from_bytes(os.urandom(3), "big")
        self.prompts = 0
        self.prompts_lock = threading.Lock()

    def package_record(self, info, splits):
        digest = hashlib.sha256(info["package"].encode()).digest()
        return {"package": info["package"], "versionCode": info["versionCode"],
                "versionName": info["versionName"], "minSdk": info.get("minSdk", 21),
                "targetSdk": info.get("targetSdk", 25), "splits": splits,
                "activities": info.get("activities", []), "installed_at": time.time(),
                "hash": int.from_bytes(digest[:3], "big") * 16 + 1,
                "uid": 10000 + len(self.packages) + 60}

    def read_manifest(self, head, source, log):
        try:
            return read_manifest_info(head)
        except ManifestError as e:
            log("manifest unreadable", source=source, reason=str(e))
            return None

    def record_package(self, base, infos, log):
        splits = [i["split"] for i in infos if i["split"] is not None]
        with self.packages_lock:
            record = self.package_record(base, splits)
            self.packages[base["package"]] = record
        log("package installed", package=base["package"], versionCode=base["versionCode"],
            versionName=base["versionName"], splits=splits,
            launchers=sorted({c for a in record["activities"] for c in a["categories"]}))

    def package(self, name):
        with self.packages_lock:
            return self.packages.get(name)

    def launcher_activity(self, package, categories):
        """(activity, category) that a launcher intent for the package would start."""
        found = self.package(package) if package else None
        for activity in (found or {}).get("activities", []):
            for category in categories:
                if category in activity["categories"]:
                    return activity["name"], category
        return None

    def create_session(self, total, arguments, tool):
        with self.files_lock:
            session = {"id": self.next_session, "total": total, "arguments": arguments,
                       "tool": tool, "parts": []}
            self.next_session += 1
            self.sessions[session["id"]] = session
            return session

    def session(self, session_id):
        with self.files_lock:
            return self.sessions.get(session_id)

    def add_part(self, session_id, part):
        with self.files_lock:
            parts = self.sessions[session_id]["parts"]
            # The stage file is opened without O_EXCL: a second write of a name replaces it.
            parts[:] = [p for p in parts if p["name"] != part["name"]] + [part]

    def close_session(self, session_id):
        with self.files_lock:
            return self.sessions.pop(session_id, None)

    def log_state(self, reason):
        with self.files_lock:
            files = [{"path": p, "size": f["size"], "sha256": f["sha256"]}
                     for p, f in sorted(self.files.items())]
            sessions = [{"id": s["id"], "names": [p["name"] for p in s["parts"]]}
                        for s in self.sessions.values()]
        with self.packages_lock:
            packages = {n: {"versionCode": p["versionCode"], "versionName": p["versionName"],
                            "splits": p["splits"]} for n, p in sorted(self.packages.items())}
        self.log("device state", reason=reason, files=files, open_sessions=sessions,
                 packages=packages)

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
        self.pieces_logged = False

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
        message = header + data
        pieces = self.args.pieces
        with self.send_lock:
            try:
                if not pieces:
                    self.sock.sendall(message)
                    return
                size, pause = pieces
                if not self.pieces_logged:
                    self.pieces_logged = True
                    self.log("sending in pieces", bytes=size, pause_ms=round(pause * 1000))
                for i in range(0, len(message), size):
                    if i:
                        time.sleep(pause)
                    self.sock.sendall(message[i:i + size])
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
        if self.state == "tls":
            if cmd == A_STLS:
                # The host would start its TLS handshake now; the emulator has no TLS.
                self.log("host answered stls", version=f"0x{arg0:08x}")
                raise ProtocolError("TLS handshake requested; not emulated")
            return
        if self.state == "auth":
            if cmd == A_AUTH:
                self.on_auth(arg0, data)
            return
        if cmd == A_OPEN:
            self.on_open(arg0, arg1, data)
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
                 banner=banner.rstrip(b"\0").decode("utf-8", "replace"),
                 banner_raw=banner.decode("latin-1"), banner_nul_terminated=banner.endswith(b"\0"),
                 device_max_payload=self.args.max_payload)
        if version < VERSION_MIN or max_payload < 4096:
            raise ProtocolError(f"host version 0x{version:08x} / max payload {max_payload}")
        self.version = min(version, self.args.version)
        self.host_max_payload = max_payload
        self.max_payload = min(max_payload, self.args.max_payload)
        if self.args.tls:
            # Wireless debugging with TLS: STLS takes the place of the AUTH exchange.
            self.state = "tls"
            self.log("tls requested", version=f"0x{STLS_VERSION:08x}")
            self.send(A_STLS, STLS_VERSION, 0)
        elif self.args.no_auth:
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
            with self.device.prompts_lock:
                self.device.prompts += 1
                count = self.device.prompts
            self.log("prompt shown", key_comment=" ".join(text.split()[1:]), count=count)
            policy = self.args.prompt
            if policy == "deny":
                self.answer_prompt(False)
            elif policy.startswith(("allow-after:", "allow-once-after:")):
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
        comment = " ".join(self.prompt_key.split()[1:])
        if self.args.prompt.startswith("allow-once-after:"):
            # Allow without "Always allow": this link only, nothing is stored.
            self.log("key allowed once", key_comment=comment)
        else:
            self.device.trust.add(self.prompt_key)
            self.log("key trusted", key_comment=comment)
        self.prompt_key = None
        self.go_online()

    # ---- services
    def on_open(self, remote_id, arg1, data):
        service = data.rstrip(b"\0").decode("utf-8", "replace")
        if remote_id == 0:
            raise ProtocolError("OPEN with local id 0")
        if arg1 != 0:
            # Without delayed acks (never offered here) adbd refuses such an OPEN with a
            # CLSE and logs it; the link stays up.
            self.log("protocol error", reason=f"OPEN arg1 {arg1} without delayed ack",
                     service=service, action="stream refused")
            self.send(A_CLSE, 0, remote_id)
            return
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


class ShellExit:
    """`exit N` inside a command list: the shell stops there with that status."""

    def __init__(self, status):
        self.status = status


def split_command_list(text):
    """Splits a command line at the `;`, `&&` and `||` outside quotes: [(op, command)],
    the first op being ";". Raises ValueError on an unterminated quote."""
    parts, current, op = [], [], ";"
    quote = None
    i = 0
    while i < len(text):
        c = text[i]
        if quote:
            current.append(c)
            if c == quote:
                quote = None
            elif c == "\\" and quote == '"' and i + 1 < len(text):
                current.append(text[i + 1])
                i += 1
        elif c in "'\"":
            quote = c
            current.append(c)
        elif c == "\\" and i + 1 < len(text):
            current.extend(text[i:i + 2])
            i += 1
        elif c == ";" or text.startswith(("&&", "||"), i):
            parts.append((op, "".join(current)))
            op = ";" if c == ";" else text[i:i + 2]
            current = []
            i += 0 if c == ";" else 1
        else:
            current.append(c)
        i += 1
    if quote:
        raise ValueError("unterminated quoted string")
    parts.append((op, "".join(current)))
    return [(o, t) for o, t in parts if t.strip() or o != ";"]


def df_mount(path):
    """(device, mount point) of the file system a path lives on, or None."""
    clean = path.rstrip("/") or "/"
    if clean == "/data" or clean.startswith("/data/"):
        return "/dev/block/dm-0", "/data"
    if clean in ("/sdcard", "/storage/emulated/0") or clean.startswith(("/sdcard/", "/storage/emulated/")):
        return "/data/media", "/storage/emulated"
    return None


def toolbox_size(kib):
    """toolbox df's printsize(): one decimal, K/M/G, from bytes."""
    n = kib * 1024 * 10
    unit = "K"
    if n > 1024 * 1024 * 10:
        n //= 1024
        unit = "M"
    if n > 1024 * 1024 * 10:
        n //= 1024
        unit = "G"
    t = (n + 512) // 1024
    return f"{t // 10:4d}.{t % 10}{unit}"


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
            return self.run_scripted(scripted)
        try:
            pipeline = split_command_list(self.command)
        except ValueError as e:
            self.err(f"/system/bin/sh: syntax error: {e}\n".encode())
            return 2
        status = 0
        for op, text in pipeline:
            if (op == "&&" and status != 0) or (op == "||" and status == 0):
                continue  # sh's and-or lists: a skipped command keeps the status before it
            status = self.execute_simple(text)
            if status is None or isinstance(status, ShellExit):
                return None if status is None else status.status
        return status

    def run_scripted(self, scripted):
        if self.stream.wait_closed(float(scripted.get("delay", 0))):
            return None
        if "flood" in scripted:
            if not self.flood(int(scripted["flood"]), int(scripted.get("flood_bytes", 0))):
                return None
        stdout = scripted.get("stdout", "").encode()
        for _ in range(int(scripted.get("repeat", 1))):
            if stdout and not self.out(stdout):
                return None
        self.err(scripted.get("stderr", "").encode())
        return int(scripted.get("exit", 0))

    def execute_simple(self, text):
        """One simple command of a list, with its own redirections; None when the
        stream went away, ShellExit for `exit`, else the exit status."""
        self.merge_stderr = False
        self.silenced = set()
        scripted = self.device.script.get(text.strip())
        if scripted is not None:
            return self.run_scripted(scripted)
        try:
            words = shlex.split(text)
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
                return ShellExit(int(rest[0]) & 0xFF if rest else 0)
            except ValueError:
                self.err(f"/system/bin/sh: exit: {rest[0]}: bad number\n".encode())
                return 2
        handler = {"getprop": self.getprop, "pm": self.pm, "rm": self.rm,
                   "settings": self.settings, "df": self.df, "dumpsys": self.dumpsys,
                   "monkey": self.monkey, "am": self.am, "cat": self.cat,
                   "read": self.read}.get(name)
        if name == "cmd" and "cmd" in self.conn.args.features:
            handler = self.cmd
        if handler:
            return handler(rest)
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

    def properties(self):
        a = self.conn.args
        props = {"ro.product.name": a.product, "ro.product.model": a.model,
                 "ro.product.device": a.device, "ro.product.manufacturer": "Amazon",
                 "ro.product.brand": "Amazon",
                 "ro.build.version.sdk": str(a.sdk), "ro.build.version.release": a.release,
                 "ro.sf.lcd_density": str(a.density), "persist.sys.locale": a.locale,
                 "ro.product.locale": a.locale}
        if a.fireos:
            # What Fire OS builds carry beside Android's own version properties.
            number = a.fireos.replace(".", "") + "2652"
            props.update({"ro.build.version.fireos": a.fireos,
                          "ro.build.mktg.fireos": f"Fire OS {a.fireos}",
                          "ro.build.version.number": number,
                          "ro.build.version.name": f"Fire OS {a.fireos} ({number})"})
        abis = a.abilist
        props["ro.product.cpu.abi"] = abis[0] if abis else ""
        if len(abis) > 1:
            props["ro.product.cpu.abi2"] = abis[1]
        if not a.no_abilist:
            props["ro.product.cpu.abilist"] = ",".join(abis)
            props["ro.product.cpu.abilist32"] = ",".join(x for x in abis if x not in ABIS_64)
            props["ro.product.cpu.abilist64"] = ",".join(x for x in abis if x in ABIS_64)
        return props

    def getprop(self, rest):
        props = self.properties()
        if rest:
            self.out((props.get(rest[0], "") + "\n").encode())
        else:
            self.out("".join(f"[{k}]: [{v}]\n" for k, v in sorted(props.items())).encode())
        return 0

    def settings(self, rest):
        if len(rest) == 3 and rest[0] == "get":
            value = None
            if rest[1] == "global" and rest[2] == "device_name":
                value = self.conn.args.device_name
            self.out(f"{value if value is not None else 'null'}\n".encode())
            return 0
        self.err(f"settings: unsupported here: {' '.join(rest)}\n".encode())
        return 1

    def df(self, rest):
        """The two df programs Fire OS has shipped: toybox's (Fire OS 6 and later) and
        the old toolbox one, which takes every argument as a path, "-k" too."""
        a = self.conn.args
        avail = a.free_kb
        used = DATA_USED_KB
        status = 0
        if a.df_style == "toolbox":
            self.out(b"Filesystem               Size     Used     Free   Blksize\n")
            for path in rest or ["/data"]:
                if not df_mount(path):
                    self.err(f"{path}: No such file or directory\n".encode())
                    status = 1
                    continue
                row = (f"{path:<20}  {toolbox_size(used + avail)}  {toolbox_size(used)}  "
                       f"{toolbox_size(avail)}   4096\n")
                self.out(row.encode())
            return status
        self.out(b"Filesystem      1K-blocks\tUsed  Available Use% Mounted on\n")
        paths = [w for w in rest if not w.startswith("-")] or ["/data"]
        for path in paths:
            mount = df_mount(path)
            if not mount:
                self.err(f"df: '{path}': No such file or directory\n".encode())
                status = 1
                continue
            device, mounted_on = mount
            percent = -(-used * 100 // (used + avail)) if used + avail else 0
            width = max(1, 25 - len(device))
            row = f"{device}{used + avail: {width}d} {used: 10d} {avail: 10d} {percent: 3d}% {mounted_on}\n"
            self.out(row.encode())
        return status

    def stream_install_input(self, size, limit=None):
        """Reads an install's input from the command's stdin: (received, sha256, head),
        or None when the stream ends first. Only the first HEAD_BYTES are kept."""
        digest = hashlib.sha256()
        head = bytearray()
        received = 0
        limit = size if limit is None or limit > size else limit
        while received < limit:
            chunk = self.read_stdin_exact(min(limit - received, 65536))
            if chunk is None:
                self.conn.log("install incomplete", expected=size, received=received)
                return None
            digest.update(chunk)
            if len(head) < HEAD_BYTES:
                head += chunk[:HEAD_BYTES - len(head)]
            received += len(chunk)
        return received, digest.hexdigest(), bytes(head)

    def answer_install(self, head, source):
        if self.stream.wait_closed(self.conn.args.pm_delay):
            return None
        answer = self.device.next_pm_answer()
        self.out(answer.encode())
        self.conn.log("install answered", answer=answer)
        if not answer.startswith("Success"):
            return 1
        info = self.device.read_manifest(head, source, self.conn.log)
        if info:
            self.device.record_package(info, [info], self.conn.log)
        return 0

    def cmd(self, rest):
        if rest[:1] == ["package"] and len(rest) > 1 and rest[1].startswith("install-"):
            return self.session_command("cmd", rest[1], rest[2:])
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
        self.stream.drop_after = self.conn.args.drop_after_install_bytes
        got = self.stream_install_input(size, self.conn.args.pm_answer_after_bytes)
        if got is None:
            return None
        received, digest, head = got
        if received < size:
            self.conn.log("install stopped reading", expected=size, received=received)
        else:
            self.conn.log("install received", size=size, sha256=digest, arguments=rest[2:])
        return self.answer_install(head, "streamed install")

    def pm(self, rest):
        verb = rest[0] if rest else ""
        if verb.startswith("install-"):
            return self.session_command("pm", verb, rest[1:])
        if verb == "path" and len(rest) == 2:
            package = self.device.package(rest[1])
            if not package:
                return 1
            self.out("".join(f"package:{p}\n" for p in package_paths(package)).encode())
            return 0
        if rest[:2] == ["list", "packages"]:
            options = [w for w in rest[2:] if w.startswith("-")]
            words = [w for w in rest[2:] if not w.startswith("-")]
            with self.device.packages_lock:
                packages = sorted(self.device.packages.values(), key=lambda p: p["package"])
            lines = []
            for p in packages:
                if words and words[0] not in p["package"]:
                    continue
                path = f"{package_paths(p)[0]}=" if "-f" in options else ""
                lines.append(f"package:{path}{p['package']}\n")
            self.out("".join(lines).encode())
            return 0
        if verb != "install" or len(rest) < 2:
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
        return self.answer_install(pushed["head"], path)

    # ---- install sessions (PackageManagerShellCommand and Nougat's pm)
    def session_command(self, tool, verb, rest):
        options, args = parse_pm_options(rest)
        if verb == "install-create":
            total = options.get("-S")
            total = int(total) if isinstance(total, str) and total.isdigit() else None
            session = self.device.create_session(total, rest, tool)
            self.conn.log("session created", id=session["id"], total=total, arguments=rest,
                          tool=tool)
            # adb parses the number between the brackets.
            self.out(f"Success: created install session [{session['id']}]\n".encode())
            return 0
        try:
            session_id = int(args[0])
        except (IndexError, ValueError):
            self.err(b"Error: a session id is required\n")
            return 1
        session = self.device.session(session_id)
        if session is None:
            return self.no_such_session(tool, session_id)
        if verb == "install-write":
            return self.session_write(session, options, args[1:])
        if verb == "install-commit":
            return self.session_commit(session)
        if verb == "install-abandon":
            self.device.close_session(session_id)
            self.conn.log("session abandoned", id=session_id,
                          names=[part["name"] for part in session["parts"]])
            self.out(b"Success\n")
            return 0
        self.err(f"{tool}: unsupported here: {verb}\n".encode())
        return 1

    def no_such_session(self, tool, session_id):
        text = f"Caller has no access to session {session_id}"
        if tool == "cmd":  # ShellCommand's own report of a SecurityException
            self.err(f"Security exception: {text}\n\n".encode())
            return 255
        self.err(f"Error: java.lang.SecurityException: {text}\n".encode())
        return 1

    def session_write(self, session, options, args):
        if not args:
            self.err(b"Error: a split name is required\n")
            return 1
        name = args[0]
        path = args[1] if len(args) > 1 and args[1] != "-" else None
        if path is not None:
            with self.device.files_lock:
                pushed = self.device.files.get(path)
            if pushed is None:
                self.err(f"Error: failed to write; {path} (No such file or directory)\n".encode())
                return 1
            size, digest, head = pushed["size"], pushed["sha256"], pushed["head"]
        else:
            try:
                size = int(options.get("-S", "-1"))
            except ValueError:
                size = -1
            if size <= 0:
                self.out(b"Error: must specify a APK size\n")
                return 1
            self.stream.drop_after = self.conn.args.drop_after_install_bytes
            got = self.stream_install_input(size)
            if got is None:
                return None
            size, digest, head = got
        if name in (self.conn.args.fail_session_write or []):
            reason = "write failed: ENOSPC (No space left on device)"
            self.conn.log("session write failed", id=session["id"], name=name, reason=reason)
            self.err(f"Error: failed to write; {reason}\n".encode())
            return 1
        info = self.device.read_manifest(head, name, self.conn.log)
        self.device.add_part(session["id"], {"name": name, "size": size, "sha256": digest,
                                             "info": info})
        self.conn.log("session write", id=session["id"], name=name, size=size, sha256=digest,
                      path=path)
        self.out(f"Success: streamed {size} bytes\n".encode())
        return 0

    def session_commit(self, session):
        session_id = session["id"]
        names = [part["name"] for part in session["parts"]]
        problem = session_problem(session)
        if problem is None and self.stream.wait_closed(self.conn.args.pm_delay):
            return None
        # A committed session is finished whatever the outcome: nothing of it stays.
        self.device.close_session(session_id)
        answer = (f"Failure [INSTALL_FAILED_INVALID_APK: {problem}]\n" if problem
                  else self.device.next_pm_answer())
        self.out(answer.encode())
        infos = [part["info"] for part in session["parts"] if part["info"]]
        base = next((i for i in infos if i["split"] is None), None)
        success = answer.startswith("Success")
        self.conn.log("session committed", id=session_id, names=names, answer=answer,
                      success=success, package=base["package"] if base else None)
        if success and base:
            self.device.record_package(base, infos, self.conn.log)
        return 0 if success else 1

    # ---- what the TV knows about its packages
    def dumpsys(self, rest):
        if rest[:1] != ["package"]:
            self.err(f"dumpsys: unsupported here: {' '.join(rest)}\n".encode())
            return 1
        names = [w for w in rest[1:] if not w.startswith("-")]
        if names:
            package = self.device.package(names[0])
            if package:
                self.out(dumpsys_package(package).encode())
            elif self.conn.args.sdk >= 31:
                self.out(f"Unable to find package: {names[0]}\n".encode())
            else:
                self.out(f"\nDexopt state:\n  Unable to find package: {names[0]}\n".encode())
            return 0
        with self.device.packages_lock:
            packages = sorted(self.device.packages.values(), key=lambda p: p["package"])
        self.out("".join(dumpsys_package(p) for p in packages).encode())
        return 0

    def monkey(self, rest):
        # Nougat's /system/bin/monkey script echoes its arguments before starting.
        self.out("".join(f"  bash arg: {' '.join(w.split())}\n" for w in rest).encode())
        package, categories = None, []
        words = iter(rest)
        for word in words:
            if word == "-p":
                package = next(words, None)
            elif word == "-c":
                categories.append(next(words, ""))
        categories = categories or [CATEGORY_LAUNCHER, "android.intent.category.MONKEY"]
        found = self.device.launcher_activity(package, categories)
        if not found:
            self.out(b"** No activities found to run, monkey aborted.\n")
            self.conn.log("app not launched", package=package, categories=categories,
                          tool="monkey")
            return 252  # Monkey.run()'s -4
        activity, category = found
        self.conn.log("app launched", package=package, category=category, activity=activity,
                      tool="monkey")
        self.out(b"Events injected: 1\n## Network stats: elapsed time=21ms (0ms mobile, "
                 b"0ms wifi, 21ms not connected)\n")
        return 0

    def am(self, rest):
        if rest[:1] != ["start"]:
            self.err(f"am: unsupported here: {' '.join(rest)}\n".encode())
            return 1
        action, categories, component, package = None, [], None, None
        words = iter(rest[1:])
        for word in words:
            if word == "-a":
                action = next(words, None)
            elif word == "-c":
                categories.append(next(words, ""))
            elif word == "-n":
                component = next(words, None)
            elif word in ("-W", "-S", "--activity-clear-top"):
                continue
            elif word in ("-f", "--user", "-d", "-t"):
                next(words, None)
            elif not word.startswith("-"):
                if "/" in word:
                    component = word
                else:
                    package = word
        fields = []
        if action:
            fields.append(f"act={action}")
        if categories:
            fields.append(f"cat=[{','.join(categories)}]")
        if component:
            pkg, _, cls = component.partition("/")
            cls = full_class_name(pkg, cls)
            short = cls[len(pkg):] if cls.startswith(pkg + ".") else cls
            fields.append(f"cmp={pkg}/{short}")
        elif package:
            fields.append(f"pkg={package}")
        self.out(f"Starting: Intent {{ {' '.join(fields)} }}\n".encode())
        if component:
            package_info = self.device.package(pkg)
            known = package_info and any(a["name"] == cls for a in package_info["activities"])
            if not known:
                self.conn.log("app not launched", package=pkg, component=f"{pkg}/{cls}", tool="am")
                self.err(f"Error type 3\nError: Activity class {{{pkg}/{cls}}} does not exist.\n".encode())
                return 0
            self.conn.log("app launched", package=pkg, component=f"{pkg}/{cls}", tool="am",
                          categories=categories)
            return 0
        found = self.device.launcher_activity(package, categories) if action == ACTION_MAIN else None
        if not found:
            fields.insert(len(fields) - (1 if package else 0), "flg=0x10000000")
            self.conn.log("app not launched", package=package, categories=categories, tool="am")
            self.err(f"Error: Activity not started, unable to resolve Intent {{ {' '.join(fields)} }}\n".encode())
            return 0
        self.conn.log("app launched", package=package, category=found[1], activity=found[0], tool="am")
        return 0

    # ---- commands that read their standard input
    def read_stdin_chunk(self):
        """Some standard input: bytes, b"" once the host closed it (shell v2's close-stdin),
        None when the stream itself ended."""
        if self.stdin_pending:
            data, self.stdin_pending = self.stdin_pending, b""
            return data
        if not self.v2:
            return self.stream.read_chunk() or None
        while True:
            header = self.stream.read_exact(5)
            if header is None:
                return None
            kind, length = struct.unpack("<BI", header)
            body = self.stream.read_exact(length) if length else b""
            if body is None:
                return None
            if kind == SHELL_CLOSE_STDIN:
                return b""
            if kind == SHELL_STDIN and body:
                return body

    def cat(self, rest):
        if [w for w in rest if w != "-"]:
            self.err(f"cat: {rest[0]}: No such file or directory\n".encode())
            return 1
        copied = 0
        while True:
            data = self.read_stdin_chunk()
            if data is None:
                self.conn.log("stdin ended", command="cat", by="stream closed", bytes=copied)
                return None
            if not data:
                self.conn.log("stdin ended", command="cat", by="close-stdin", bytes=copied)
                return 0
            copied += len(data)
            if not self.out(data):
                return None

    def read(self, rest):
        line = b""
        while b"\n" not in line:
            data = self.read_stdin_chunk()
            if data is None:
                self.conn.log("stdin ended", command="read", by="stream closed", bytes=len(line))
                return None
            if not data:
                self.conn.log("stdin ended", command="read", by="close-stdin", bytes=len(line))
                return 1
            line += data
        line, _, self.stdin_pending = line.partition(b"\n")
        self.conn.log("line read", command="read", bytes=len(line))
        return 0

    def flood(self, packets, size):
        """Shell v2 stdout packets of `size` bytes each, as many to a WRTE as fit."""
        if not self.v2 or packets <= 0:
            return True
        packet = struct.pack("<BI", SHELL_STDOUT, size) + b"f" * size
        per_write = max(1, self.conn.max_payload // len(packet))
        writes = 0
        left = packets
        while left:
            n = min(per_write, left)
            if not self.stream.write(packet * n):
                return False
            writes += 1
            left -= n
        self.conn.log("flood sent", packets=packets, packet_bytes=size, writes=writes)
        return True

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
            # Folders exist once something was pushed below them (adbd makes the parents).
            under = any(p.startswith(clean.rstrip("/") + "/") for p in self.device.files)
        if f:
            return S_IFREG | f["mode"], f["size"], f["mtime"]
        if clean in KNOWN_DIRECTORIES or under:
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
        head = bytearray()
        size = 0
        self.stream.drop_after = self.conn.args.drop_after_install_bytes
        fail_after = self.conn.args.sync_fail_after_bytes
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
                if len(head) < HEAD_BYTES:
                    head += chunk[:HEAD_BYTES - len(head)]
                size += length
                if fail_after and size >= fail_after[0]:
                    return self.fail_send(path, size, fail_after[1])
            elif ident == b"DONE":
                with self.device.files_lock:
                    self.device.files[path] = {"size": size, "sha256": digest.hexdigest(),
                                               "mode": mode, "mtime": length, "head": bytes(head)}
                obb = path.split("/")[4] if path.startswith(OBB_ROOT) and path.count("/") > 4 else None
                self.conn.log("file pushed", path=path, size=size, sha256=digest.hexdigest(),
                              mode=oct(mode), mtime=length, obb_package=obb)
                return self.reply(b"OKAY", 0)
            else:
                self.fail(f"unexpected {ident.decode('latin-1')!r} during SEND")
                return False

    def fail_send(self, path, size, text):
        """As adbd's handle_send_file on a failed write: FAIL at once, then read and drop
        the host's DATA until its DONE (an old host writes on without reading), then
        end the sync service. Nothing of the file stays."""
        self.conn.log("sync failed", path=path, after_bytes=size, text=text)
        self.fail(text)
        while True:
            header = self.stream.read_exact(8)
            if header is None:
                return False
            ident, length = header[:4], struct.unpack("<I", header[4:])[0]
            if ident != b"DATA" or length > SYNC_DATA_MAX or self.stream.read_exact(length) is None:
                self.conn.log("sync ended after failure", path=path, last=ident.decode("latin-1"))
                return False


def installed_package(text):
    """PKG=VERSIONCODE:VERSIONNAME"""
    package, _, version = text.partition("=")
    code, _, name = version.partition(":")
    if not package or not code.isdigit():
        raise argparse.ArgumentTypeError("expected PKG=VERSIONCODE:VERSIONNAME")
    return {"package": package, "versionCode": int(code), "versionName": name}


def pieces_option(text):
    """BYTES:MILLISECONDS -> (bytes, seconds)"""
    size, _, pause = text.partition(":")
    try:
        size, pause = int(size), float(pause or 0) / 1000
    except ValueError:
        raise argparse.ArgumentTypeError("expected BYTES:MILLISECONDS") from None
    if size < 1 or pause < 0:
        raise argparse.ArgumentTypeError("expected BYTES >= 1 and MILLISECONDS >= 0")
    return size, pause


def sync_fail_option(text):
    """N:TEXT -> (n, text)"""
    count, _, message = text.partition(":")
    if not count.isdigit() or not message:
        raise argparse.ArgumentTypeError("expected N:TEXT")
    return int(count), message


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
    p.add_argument("--sdk", type=int, default=25)
    p.add_argument("--release", default="7.1.2")
    p.add_argument("--fireos", default="6.2.9.5")
    p.add_argument("--abilist", default="armeabi-v7a,armeabi")
    p.add_argument("--no-abilist", action="store_true")
    p.add_argument("--density", type=int, default=320)
    p.add_argument("--locale", default="en-US")
    p.add_argument("--device-name", default="Fire TV Stick 4K")
    p.add_argument("--free-kb", type=int, default=4000000)
    p.add_argument("--df-style", choices=("toybox", "toolbox"), default="toybox")
    p.add_argument("--installed", action="append", type=installed_package)
    p.add_argument("--fail-session-write", action="append")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--pieces", type=pieces_option)
    p.add_argument("--sync-fail-after-bytes", type=sync_fail_option)
    p.add_argument("--allow-tiny-payload", action="store_true")
    args = p.parse_args(argv)
    args.abilist = [x for x in args.abilist.split(",") if x]
    args.features = [f for f in args.features.split(",") if f]
    unknown = [f for f in args.features if f not in IMPLEMENTED_FEATURES]
    if unknown:
        p.error(f"features not implemented here: {','.join(unknown)}")
    if args.version not in (VERSION_MIN, VERSION_SKIP_CHECKSUM):
        p.error("--version must be 0x01000000 or 0x01000001")
    if args.max_payload < 4096 and not args.allow_tiny_payload:
        p.error("--max-payload must be at least 4096 (or add --allow-tiny-payload)")
    if args.max_payload < 16:
        p.error("--max-payload must be at least 16")
    if args.pm_answer_after_bytes is not None and args.pm_answer_after_bytes < 0:
        p.error("--pm-answer-after-bytes must not be negative")
    policy = args.prompt
    if policy not in ("deny", "never", "signal"):
        try:
            if (not policy.startswith(("allow-after:", "allow-once-after:"))
                    or float(policy.split(":", 1)[1]) < 0):
                raise ValueError
        except ValueError:
            p.error("--prompt must be allow-after:SECONDS, allow-once-after:SECONDS, signal, "
                    "deny or never")
    return args


def main(argv):
    args = parse_args(argv)
    device = Device(args)
    listener = socket.create_server((args.host, args.port), reuse_port=False)
    listener.listen(16)

    def stop(signum, frame):
        device.log_state("stopped")
        device.log("stopped", signal=signum)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGHUP, lambda n, f: threading.Thread(
        target=device.log_state, args=("requested",), daemon=True).start())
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
