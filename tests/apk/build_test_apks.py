#!/usr/bin/env python3
"""Builds the APKs and archives the APK reader's tests read, and what Android's own tool
says of each APK.

    build_test_apks.py FIXTURES OUT FRAMEWORK_RES_APK

Each folder under FIXTURES (an AndroidManifest.xml, a res/ folder, an optional
extras.json naming PNG or WebP icons to draw and files to add) becomes OUT/<name>.apk through
`aapt package` and `aapt add`. A few more APKs are made from those by rewriting them with
Python's zipfile (a deflated resource table, one past the reader's inflate cap, a stored
manifest, data descriptors). Beside every APK:

    <name>.badging.txt    aapt dump badging
    <name>.xmltree.txt    aapt dump xmltree of AndroidManifest.xml
    <name>.resources.txt  aapt dump --values resources (not for the framework)
    <name>.start.txt      the first entry's name and where its data (and descriptor) end

and tv.head.bin, the TV app's first entry (its manifest) whole.

OUT/framework-res.apk links to Android's framework, the largest table there is.
OUT/zip/ holds archives written by zipfile, cases.json what each holds and which
damage it carries. OUT/bundle/ holds app bundles (.apks, .xapk, .apkm, plain ZIPs) packed
from the split APKs that FIXTURES/bundle/* make (in OUT/bundle/parts/, each with its
badging), bundles.json what each holds or which refusal it must meet.
OUT/fuzz/<target>/ holds seeds for the fuzz targets.
Everything is made again on every run; nothing depends on what a previous run left.
"""

import hashlib
import io
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib


def png(size, seed, noise=False):
    """A size x size RGB PNG in a colour of its own, or of random pixels (which no
    compression shrinks)."""
    rng = random.Random(seed)
    colour = bytes(rng.randrange(256) for _ in range(3))
    if noise:
        rows = b"".join(b"\x00" + rng.randbytes(3 * size) for _ in range(size))
    else:
        rows = b"".join(b"\x00" + colour * size for _ in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def webp(size, seed):
    """A size x size WebP in one colour, in the lossless format: every prefix code holds a
    single symbol, so the pixels themselves take no bits at all."""
    rng = random.Random(seed)
    bits = []

    def put(value, count):
        bits.extend((value >> i) & 1 for i in range(count))

    put(size - 1, 14)
    put(size - 1, 14)
    put(0, 1)  # no alpha
    put(0, 3)  # version
    put(0, 1)  # no transform
    put(0, 1)  # no colour cache
    put(0, 1)  # no meta prefix codes
    # Green, red, blue, alpha, distance: simple codes of one 8-bit symbol each.
    for symbol in (rng.randrange(256), rng.randrange(256), rng.randrange(256), 255, 0):
        put(1, 1)
        put(0, 1)
        put(1, 1)
        put(symbol, 8)
    data = b"\x2f" + bytes(sum(b << i for i, b in enumerate(bits[k:k + 8]))
                           for k in range(0, len(bits), 8))
    chunk = b"VP8L" + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def image(path, spec, seed):
    """extras.json names images by path: a size, or {"size": n, "noise": true}."""
    size, noise = (spec, False) if isinstance(spec, int) else (spec["size"], spec.get("noise", False))
    return webp(size, seed) if path.endswith(".webp") else png(size, seed, noise)


def aapt(*args, **kw):
    return subprocess.run(["aapt", *args], check=True, capture_output=True, **kw).stdout


def build_fixture(src, name, out, framework):
    work = tempfile.mkdtemp(prefix="kestrova-apk-")
    try:
        shutil.copytree(src, work, dirs_exist_ok=True)
        extras = {}
        if os.path.exists(os.path.join(work, "extras.json")):
            with open(os.path.join(work, "extras.json"), encoding="utf-8") as f:
                extras = json.load(f)
            os.remove(os.path.join(work, "extras.json"))
        for i, (path, spec) in enumerate(sorted(extras.get("images", {}).items())):
            os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
            with open(os.path.join(work, path), "wb") as f:
                f.write(image(path, spec, f"{name}/{i}"))
        apk = os.path.join(out, name + ".apk")
        if os.path.exists(apk):
            os.remove(apk)
        args = ["package", "-f", "-M", "AndroidManifest.xml", "-I", framework, "-F", apk]
        if os.path.isdir(os.path.join(work, "res")):
            args += ["-S", "res"]
        aapt(*args, cwd=work)
        added = extras.get("add", {})
        for path, text in added.items():
            os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
            with open(os.path.join(work, path), "w", encoding="utf-8") as f:
                f.write(text)
        if added:
            aapt("add", apk, *sorted(added), cwd=work)
        return apk
    finally:
        shutil.rmtree(work)


class Unseekable(io.RawIOBase):
    """A write-only stream without seek: zipfile then puts sizes after each entry's data."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def rewrite(src, dst, compress=None, transform=None, streamed=False, first=None, added=None):
    """Writes src's entries again in their order, with the compression and content given
    per name; entries named in first go before them, those in added after them."""
    compress = compress or {}
    transform = transform or {}
    with zipfile.ZipFile(src) as zin:
        entries = [(i, zin.read(i.filename)) for i in zin.infolist()]
    extra = lambda items: [(zipfile.ZipInfo(n, date_time=(1980, 1, 1, 0, 0, 0)), d)
                           for n, d in (items or {}).items()]
    entries = extra(first) + entries + extra(added)
    with open(dst, "wb") as raw:
        target = Unseekable(raw) if streamed else raw
        with zipfile.ZipFile(target, "w") as zout:
            for info, data in entries:
                method = compress.get(info.filename, info.compress_type)
                data = transform.get(info.filename, lambda d: d)(data)
                out = zipfile.ZipInfo(info.filename, date_time=info.date_time)
                out.compress_type = method
                out.external_attr = info.external_attr
                zout.writestr(out, data)


def padded_table(table, padding):
    """The resource table with a chunk of zeros after its packages, which resource
    readers skip as a kind they do not know."""
    kind, header_size, size = struct.unpack_from("<HHI", table)
    chunk = struct.pack("<HHI", 0, 8, 8 + padding) + bytes(padding)
    return (struct.pack("<HHI", kind, header_size, size + len(chunk)) + table[8:] + chunk)


def start_of(apk):
    """The first entry and where its data (with any descriptor after it) ends."""
    with open(apk, "rb") as f:
        head = f.read(30)
        sig, _, flags, _, _, _, _, csize, _, nlen, xlen = struct.unpack("<IHHHHHIIIHH", head)
        assert sig == 0x04034B50
        name = f.read(nlen).decode()
    with zipfile.ZipFile(apk) as z:
        first = z.infolist()[0]
        assert first.filename == name and first.header_offset == 0
        end = 30 + nlen + xlen + first.compress_size
    if flags & 0x08:
        end += 16  # signature, CRC-32 and two 32-bit sizes
    return name, end


def dump(apk, name, out, resources=True):
    with open(os.path.join(out, name + ".badging.txt"), "wb") as f:
        f.write(aapt("dump", "badging", apk))
    with open(os.path.join(out, name + ".xmltree.txt"), "wb") as f:
        f.write(aapt("dump", "xmltree", apk, "AndroidManifest.xml"))
    if resources:
        with open(os.path.join(out, name + ".resources.txt"), "wb") as f:
            f.write(aapt("dump", "--values", "resources", apk))
        first, end = start_of(apk)
        with open(os.path.join(out, name + ".start.txt"), "w") as f:
            f.write(f"{first}\n{end}\n")


# The zip cases: what zipfile wrote, then the damage done to it.

def text_content(n, seed):
    rng = random.Random(seed)
    words = ["kestrova", "bridge", "fire", "tv", "apk", "zip", "deflate", "\n"]
    out = []
    while sum(map(len, out)) < n:
        out.append(rng.choice(words) + " ")
    return "".join(out)[:n]


BASE_ENTRIES = [
    ("stored.txt", zipfile.ZIP_STORED, text_content(1000, 1)),
    ("dir/deflated.txt", zipfile.ZIP_DEFLATED, text_content(5000, 2)),
    ("empty.txt", zipfile.ZIP_DEFLATED, ""),
    # Several times the reader's 64 KiB input buffer, and incompressible enough that the
    # compressed stream spans more than one.
    ("big/noise.txt", zipfile.ZIP_DEFLATED,
     "".join(random.Random(3).choices("abcdefghijklmnopqrstuvwxyz0123456789\n", k=300_000))),
]


def write_zip(path, entries, zip64=False, streamed=False):
    saved = (zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT)
    if zip64:
        # zipfile writes ZIP64 fields for whatever passes these limits: with the limits
        # at zero, every size and offset goes into ZIP64 extra fields and the ZIP64 end
        # records are written.
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        with open(path, "wb") as raw:
            target = Unseekable(raw) if streamed else raw
            with zipfile.ZipFile(target, "w") as z:
                for name, method, text in entries:
                    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
                    info.compress_type = method
                    with z.open(info, "w", force_zip64=zip64) as f:
                        f.write(text.encode())
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def central_entries(data):
    """Offsets of the central directory records, in order, and of the end record."""
    eocd = data.rindex(b"PK\x05\x06")
    count, = struct.unpack_from("<H", data, eocd + 10)
    cd, = struct.unpack_from("<I", data, eocd + 16)
    if cd == 0xFFFFFFFF or count == 0xFFFF:
        record = data.rindex(b"PK\x06\x06")
        count, = struct.unpack_from("<Q", data, record + 32)
        cd, = struct.unpack_from("<Q", data, record + 48)
    offsets, at = [], cd
    for _ in range(count):
        offsets.append(at)
        nlen, xlen, clen = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + nlen + xlen + clen
    return offsets, eocd


def patch(data, at, fmt, *values):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, *values)
    return bytes(data)


def make_zip_cases(out):
    folder = os.path.join(out, "zip")
    os.makedirs(folder, exist_ok=True)
    cases = []

    def entry_list(entries, encrypted=(), unreadable=(), methods=None):
        methods = methods or {}
        return [{"name": n, "method": methods.get(n, m), "size": len(t.encode()),
                 "encrypted": n in encrypted,
                 "readable": n not in encrypted and n not in unreadable}
                for n, m, t in entries]

    def add(name, data, opens, entries=None, why=""):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        cases.append({"file": name, "opens": opens, "why": why, "entries": entries or []})

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    tmp = os.path.join(folder, "base.tmp")
    write_zip(tmp, BASE_ENTRIES)
    base = read(tmp)
    write_zip(tmp, BASE_ENTRIES, zip64=True)
    zip64 = read(tmp)
    write_zip(tmp, BASE_ENTRIES, streamed=True)
    streamed = read(tmp)
    os.remove(tmp)
    offsets, eocd = central_entries(base)
    local = [struct.unpack_from("<I", base, o + 42)[0] for o in offsets]

    add("stored_and_deflated.zip", base, True, entry_list(BASE_ENTRIES))
    add("zip64.zip", zip64, True, entry_list(BASE_ENTRIES), "ZIP64 extra fields and end records")
    z64eocd = zip64.rindex(b"PK\x05\x06")
    add("zip64_end_only.zip",
        patch(zip64, z64eocd + 8, "<HHII", 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF), True,
        entry_list(BASE_ENTRIES), "the end record leaves every figure to the ZIP64 record")
    add("data_descriptors.zip", streamed, True, entry_list(BASE_ENTRIES),
        "sizes after each entry's data")

    # Bit 0 set in the central directory and the local header of one entry.
    enc = patch(base, offsets[1] + 8, "<H", struct.unpack_from("<H", base, offsets[1] + 8)[0] | 1)
    enc = patch(enc, local[1] + 6, "<H", struct.unpack_from("<H", base, local[1] + 6)[0] | 1)
    add("encrypted.zip", enc, True, entry_list(BASE_ENTRIES, encrypted={"dir/deflated.txt"}))

    add("truncated_half.zip", base[: len(base) // 2], False, why="the end record is gone")
    add("truncated_end.zip", base[:-1], False, why="the end record lost its last byte")
    add("truncated_directory.zip", base[: offsets[2]] + base[eocd:], False,
        why="the end record counts entries the directory no longer holds")

    # A flipped byte in the stored entry's data: the CRC-32 no longer matches.
    name_len = struct.unpack_from("<H", base, local[0] + 26)[0]
    data_at = local[0] + 30 + name_len + struct.unpack_from("<H", base, local[0] + 28)[0]
    flipped = bytearray(base)
    flipped[data_at + 10] ^= 0x20
    add("bad_crc.zip", bytes(flipped), True, entry_list(BASE_ENTRIES, unreadable={"stored.txt"}))

    add("overlapping.zip", patch(base, offsets[1] + 42, "<I", local[0]), False,
        why="two entries start at the same local header")
    add("offset_past_directory.zip", patch(base, offsets[0] + 42, "<I", len(base) - 10), False,
        why="a local header offset inside the end record")
    add("size_past_directory.zip", patch(base, offsets[3] + 20, "<I", 0x7FFFFFFF), False,
        why="compressed data that would run into the central directory")
    add("directory_outside.zip", patch(base, eocd + 16, "<I", len(base)), False,
        why="the central directory starts past the end record")
    add("zip64_without_record.zip", patch(base, eocd + 16, "<I", 0xFFFFFFFF), False,
        why="a ZIP64 marker with no ZIP64 end record")

    renamed = bytearray(base)
    renamed[local[0] + 30] = ord("X")
    add("local_name_differs.zip", bytes(renamed), True,
        entry_list(BASE_ENTRIES, unreadable={"stored.txt"}))

    # The stated size and CRC-32 fit the first 1000 bytes: a reader that stopped there
    # would take the entry for whole; the stream goes on.
    noise = dict((n, t) for n, _, t in BASE_ENTRIES)["big/noise.txt"].encode()
    smaller = patch(base, offsets[3] + 16, "<I", zlib.crc32(noise[:1000]))
    smaller = patch(smaller, offsets[3] + 24, "<I", 1000)
    add("more_data_than_stated.zip", smaller, True,
        [dict(e, size=1000, readable=False) if e["name"] == "big/noise.txt" else e
         for e in entry_list(BASE_ENTRIES)])
    larger = patch(base, offsets[1] + 24, "<I", 6000)
    add("less_data_than_stated.zip", larger, True,
        [dict(e, size=6000, readable=False) if e["name"] == "dir/deflated.txt" else e
         for e in entry_list(BASE_ENTRIES)])

    # A stored entry whose sizes differ, its CRC-32 that of the shorter.
    stored = dict((n, t) for n, _, t in BASE_ENTRIES)["stored.txt"].encode()
    uneven = patch(base, offsets[0] + 16, "<I", zlib.crc32(stored[:999]))
    uneven = patch(uneven, offsets[0] + 24, "<I", 999)
    add("stored_sizes_differ.zip", uneven, True,
        [dict(e, size=999, readable=False) if e["name"] == "stored.txt" else e
         for e in entry_list(BASE_ENTRIES)])

    # The first entry's local extra field grows until its data starts inside the next
    # entry, its CRC-32 made to fit the bytes found there: only the bounds tell.
    first_name = struct.unpack_from("<H", base, local[0] + 26)[0]
    shift = local[1] - (local[0] + 30 + first_name) - 500
    borrowed_at = local[0] + 30 + first_name + shift
    borrowed = patch(base, local[0] + 28, "<H", shift)
    borrowed = patch(borrowed, offsets[0] + 16, "<I",
                     zlib.crc32(base[borrowed_at:borrowed_at + len(stored)]))
    add("data_runs_into_next_entry.zip", borrowed, True,
        entry_list(BASE_ENTRIES, unreadable={"stored.txt"}))

    # An archive comment that holds an end record's signature whose own comment would
    # run past the file: the real end record comes before it.
    with open(os.path.join(folder, "comment.tmp"), "wb") as raw:
        with zipfile.ZipFile(raw, "w") as z:
            for name, method, text in BASE_ENTRIES:
                info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = method
                z.writestr(info, text.encode())
            z.comment = b"PK\x05\x06" + b"\xff" * 18
    add("fake_end_in_comment.zip", read(os.path.join(folder, "comment.tmp")), True,
        entry_list(BASE_ENTRIES))
    os.remove(os.path.join(folder, "comment.tmp"))

    bz = [(n, zipfile.ZIP_BZIP2 if n == "dir/deflated.txt" else m, t) for n, m, t in BASE_ENTRIES]
    write_zip(os.path.join(folder, "bzip2.tmp"), bz)
    add("unknown_method.zip", read(os.path.join(folder, "bzip2.tmp")), True,
        entry_list(bz, unreadable={"dir/deflated.txt"}))
    os.remove(os.path.join(folder, "bzip2.tmp"))

    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of the duplicate name
        dup = BASE_ENTRIES[:2] + [("stored.txt", zipfile.ZIP_STORED, "second copy")]
        write_zip(os.path.join(folder, "dup.tmp"), dup)
    add("duplicate_name.zip", read(os.path.join(folder, "dup.tmp")), False,
        why="one name for two entries")
    os.remove(os.path.join(folder, "dup.tmp"))

    # Archives past the reader's caps, which it must refuse; too large to be useful as
    # fuzz seeds, so they live apart.
    caps = os.path.join(folder, "caps")
    os.makedirs(caps)
    with zipfile.ZipFile(os.path.join(caps, "too_many_entries.zip"), "w") as z:
        for i in range(65537):
            z.writestr(zipfile.ZipInfo(f"e{i:05}"), b"")
    with zipfile.ZipFile(os.path.join(caps, "long_name.zip"), "w") as z:
        z.writestr(zipfile.ZipInfo("n" * 4097), b"long")
    with zipfile.ZipFile(os.path.join(caps, "huge_directory.zip"), "w") as z:
        # 130 comments of 65,000 bytes: a central directory past 8 MiB.
        for i in range(130):
            info = zipfile.ZipInfo(f"c{i:03}")
            info.comment = b"c" * 65000
            z.writestr(info, b"")

    # What each readable entry holds, once for all cases.
    contents = {n: t for n, _, t in BASE_ENTRIES}
    with open(os.path.join(folder, "cases.json"), "w", encoding="utf-8") as f:
        json.dump({"contents": contents, "cases": cases}, f, indent=1)
    return [os.path.join(folder, c["file"]) for c in cases]


# The bundles: one split app (com.kestrova.bundle, versionCode 7) built by aapt from
# FIXTURES/bundle/*, each part an APK of its own with its split name in its manifest, and
# packed as the stores hand such apps out. bundles.json says what each bundle holds, with
# the sha256 of every inner APK and expansion file as zipfile extracts it, or the refusal
# it must meet.

PACKAGE = "com.kestrova.bundle"
OBB_FOLDER = "Android/obb/" + PACKAGE + "/"
# Every split of the app, in the order a bundle lists them.
SPLIT_PARTS = ["base", "hdpi", "xhdpi", "xxhdpi", "en", "fr", "de", "fr_ca", "armeabi_v7a",
               "arm64_v8a", "x86", "extras", "extras_xxhdpi"]
STANDALONES = [("armeabi-v7a", "hdpi"), ("armeabi-v7a", "xxhdpi"), ("arm64-v8a", "hdpi"),
               ("arm64-v8a", "xxhdpi")]
STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED


def split_name(part):
    """The part's split name as its manifest says it ("" for the base), for file names."""
    return {"base": "", "fr_ca": "config.fr_CA", "extras": "extras",
            "extras_xxhdpi": "extras.config.xxhdpi"}.get(part, "config." + part)


def part_kind(part):
    """What the part is for, as the bundle's reader must tell it from the APK itself."""
    if part.startswith("standalone_"):
        return "standalone"
    return {"base": "base", "extras": "feature", "en": "language", "fr": "language",
            "de": "language", "fr_ca": "language", "armeabi_v7a": "abi", "arm64_v8a": "abi",
            "x86": "abi"}.get(part, "density")


def apks_name(part):
    """bundletool's names in an .apks: splits/<module>-<config, or master>.apk."""
    name = split_name(part)
    if not name:
        return "splits/base-master.apk"
    if name.startswith("config."):
        module, config = "base", name[len("config."):]
    elif ".config." in name:
        module, config = name.split(".config.", 1)
    else:
        module, config = name, "master"
    return "splits/%s-%s.apk" % (module, config)


def write_bundle(path, entries, encrypt=False, bad_crc=()):
    """entries: (name, bytes, method). With encrypt, every entry says it is encrypted
    (general purpose bit 0, in its local header and the central directory), as a
    protected bundle's entries do; the bytes stay as they are. The entries named in
    bad_crc state a CRC-32 (in both headers) that their bytes do not have."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method, *_ in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    if not encrypt and not bad_crc:
        return
    with open(path, "rb") as f:
        data = f.read()
    offsets, _ = central_entries(data)
    for at in offsets:
        local, = struct.unpack_from("<I", data, at + 42)
        nlen, = struct.unpack_from("<H", data, at + 28)
        name = data[at + 46:at + 46 + nlen].decode()
        if encrypt:
            for flags_at in (at + 8, local + 6):
                data = patch(data, flags_at, "<H", struct.unpack_from("<H", data, flags_at)[0] | 1)
        if name in bad_crc:
            for crc_at in (at + 16, local + 14):
                data = patch(data, crc_at, "<I", struct.unpack_from("<I", data, crc_at)[0] ^ 1)
    with open(path, "wb") as f:
        f.write(data)


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


def make_bundles(fixtures, out, framework):
    folder = os.path.join(out, "bundle")
    parts_dir = os.path.join(folder, "parts")
    os.makedirs(parts_dir)
    parts = {}
    for name in sorted(os.listdir(fixtures)):
        parts[name] = build_fixture(os.path.join(fixtures, name), name, parts_dir, framework)
    # Standalones: the whole app with native code for one ABI, for one screen density (the
    # density is in the file name only, as bundletool names them). The 64-bit ones ask for
    # a newer Android than the 32-bit ones.
    for abi, density in STANDALONES:
        name = "standalone_%s_%s" % (abi.replace("-", "_"), density)
        parts[name] = os.path.join(parts_dir, name + ".apk")
        whole = parts["standalone_newer" if abi == "arm64-v8a" else "standalone"]
        rewrite(whole, parts[name],
                added={"lib/%s/libkestrova.so" % abi: b"\x7fELF " + abi.encode()})
    for name, apk in parts.items():
        dump(apk, name, parts_dir, resources=False)
    data = {}
    for name, apk in parts.items():
        with open(apk, "rb") as f:
            data[name] = f.read()

    rng = random.Random(11)
    obb_main = rng.randbytes(30_000)
    obb_patch = b"patch data " * 100
    toc = b"\x0a\x05toc.pb placeholder: the bridge reads the APKs themselves"
    icon = png(48, "bundle-icon")
    cases = []

    def add(file, entries, refusal=None, why="", obbs=(), encrypt=False, bad_crc=()):
        path = os.path.join(folder, file)
        write_bundle(path, entries, encrypt, bad_crc)
        case = {"file": file, "refusal": refusal, "why": why, "apks": [], "obbs": []}
        if refusal is None:
            # The entries that carry a part are the APKs the bundle's reading lists. A part
            # whose CRC-32 is wrong has no digest: reading it must fail.
            listed = [(e[0], e[1], e[3]) for e in entries if len(e) > 3]
            with zipfile.ZipFile(path) as z:
                for entry, content, part in listed:
                    info = z.getinfo(entry)
                    case["apks"].append({
                        "entry": entry, "part": part, "kind": part_kind(part),
                        "method": info.compress_type,
                        "size": info.file_size, "stored_size": info.compress_size,
                        "sha256": None if entry in bad_crc else sha256_of(z.read(entry))})
                for entry, target in obbs:
                    info = z.getinfo(entry)
                    case["obbs"].append({
                        "entry": entry, "target": target, "size": info.file_size,
                        "sha256": sha256_of(z.read(entry))})
        cases.append(case)

    def part_entries(names, methods, parts_list=SPLIT_PARTS):
        # (entry name, bytes, method, part), the method taken in turn from methods.
        return [(names(p), data[p], methods[i % len(methods)], p)
                for i, p in enumerate(parts_list)]

    # bundletool's split set, with one standalone beside it that a device with split
    # support never takes.
    apks = ([("toc.pb", toc, DEFLATED)] +
            part_entries(apks_name, [DEFLATED, STORED]) +
            [("standalones/standalone-armeabi_v7a_hdpi.apk", data["standalone_armeabi_v7a_hdpi"],
              STORED)])
    add("app.apks", apks, why="splits/, toc.pb and a standalone that is not taken")

    xapk_name = lambda p: PACKAGE + ".apk" if p == "base" else split_name(p) + ".apk"
    obbs = [(OBB_FOLDER + "main.7." + PACKAGE + ".obb", obb_main, DEFLATED),
            (OBB_FOLDER + "patch.7." + PACKAGE + ".obb", obb_patch, STORED)]
    xapk_manifest = {
        "xapk_version": 2, "package_name": PACKAGE, "name": "Kestrova Bundle",
        "version_code": "7", "version_name": "2.0", "min_sdk_version": "22",
        "target_sdk_version": "29", "icon": "icon.png",
        "split_configs": [split_name(p) for p in SPLIT_PARTS if p != "base"],
        "split_apks": [{"file": xapk_name(p), "id": split_name(p) or "base"}
                       for p in SPLIT_PARTS],
        "expansions": [{"file": n, "install_location": "EXTERNAL_STORAGE", "install_path": n}
                       for n, _, _ in obbs],
    }
    xapk = ([("manifest.json", json.dumps(xapk_manifest, indent=1).encode(), DEFLATED),
             ("icon.png", icon, STORED)] +
            part_entries(xapk_name, [STORED, STORED, DEFLATED]) +
            [(OBB_FOLDER, b"", STORED)] + obbs)
    obb_targets = [(n, "/sdcard/" + n) for n, _, _ in obbs]
    add("app.xapk", xapk, why="manifest.json, config splits and expansion files",
        obbs=obb_targets)

    # APKMirror's layout, here without the x86 split: a bundle for ARM devices.
    apkm_parts = [p for p in SPLIT_PARTS if p != "x86"]
    apkm_name = lambda p: "base.apk" if p == "base" else "split_" + split_name(p) + ".apk"
    info = {"apkm_version": 5, "app_name": "Kestrova Bundle", "pname": PACKAGE,
            "versioncode": "7", "release_version": "2.0", "min_api": "22",
            "arches": ["armeabi-v7a", "arm64-v8a"]}
    apkm = ([("info.json", json.dumps(info).encode(), DEFLATED), ("icon.png", icon, STORED)] +
            part_entries(apkm_name, [STORED], apkm_parts))
    add("app.apkm", apkm, why="info.json, base.apk, split_config.*.apk; no x86 split")

    # A person's own zip of the parts: every entry deflated, names that say nothing of
    # what each holds (one of them misleading), and the resource forks a Mac's zip adds.
    plain_name = lambda p: "Kestrova Bundle/part-%02d.apk" % SPLIT_PARTS.index(p)
    plain = part_entries(plain_name, [DEFLATED])
    plain = [("Kestrova Bundle/config.xxhdpi.apk", *e[1:]) if e[3] == "hdpi" else e
             for e in plain]
    plain.append(("__MACOSX/Kestrova Bundle/._part-00.apk",
                  b"\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", DEFLATED))
    add("plain.zip", plain, why="APKs alone, named anyhow")

    # An expansion file may be named anyhow; where it lies makes it one.
    obb_apk = OBB_FOLDER + "extra.apk"
    add("obb_named_apk.xapk", xapk[:4] + [(obb_apk, obb_patch, STORED)],
        why="an expansion file whose name ends in .apk", obbs=[(obb_apk, "/sdcard/" + obb_apk)])

    standalone_name = lambda p: "standalones/standalone-%s.apk" % p[len("standalone_"):]
    standalone_parts = ["standalone_%s_%s" % (a.replace("-", "_"), d) for a, d in STANDALONES]
    add("standalones.apks",
        [("toc.pb", toc, DEFLATED)] + part_entries(standalone_name, [STORED, DEFLATED],
                                                   standalone_parts),
        why="standalone APKs only: one whole APK per device class")

    # Refusals.
    add("protected.apkm", apkm, "bundle_protected", "every entry encrypted", encrypt=True)
    add("no_base.apks", [e for e in apks if len(e) < 4 or e[3] != "base"], "bundle_without_base",
        "splits without their base")
    add("other_version.xapk",
        [(e[0], data["stale_fr"], e[2]) if e[0] == "config.fr.apk" else e[:3] for e in xapk],
        "bundle_mismatch", "a split from an older build")
    add("other_app.zip", [e[:3] for e in plain[:4]] + [("config.ja.apk", data["other_app"], STORED)],
        "bundle_mismatch", "a split of another app, of the same build number")
    add("two_bases.zip", [("base.apk", data["base"], STORED),
                          ("standalone.apk", data["standalone"], DEFLATED),
                          ("config.hdpi.apk", data["hdpi"], STORED)],
        "bundle_mismatch", "two APKs that each call themselves the base")
    add("same_part_twice.zip", [("base.apk", data["base"], STORED),
                                ("config.fr.apk", data["fr"], STORED),
                                ("français.apk", data["fr"], DEFLATED)],
        "bundle_mismatch", "one split under two names")
    add("no_apk.zip", [("readme.txt", b"no app in here\n", DEFLATED), ("icon.png", icon, STORED)],
        "zip_without_apk", "a ZIP with no APK in it")
    add("damaged_split.zip", [("base.apk", data["base"], STORED),
                              ("config.hdpi.apk", data["hdpi"][: len(data["hdpi"]) // 2], STORED)],
        "malformed", "an APK cut in half")
    # A stored APK is read in place when the bundle opens, so a wrong CRC-32 shows only
    # when the part is streamed; a deflated one is inflated to its end when it is read.
    crc_parts = [("base.apk", data["base"], STORED, "base"),
                 ("config.hdpi.apk", data["hdpi"], STORED, "hdpi"),
                 ("config.fr.apk", data["fr"], DEFLATED, "fr")]
    add("bad_crc_stored.zip", crc_parts, why="a stored part whose bytes miss its CRC-32",
        bad_crc={"config.hdpi.apk"})
    add("bad_crc_deflated.zip", crc_parts, "malformed",
        "a deflated part whose bytes miss its CRC-32", bad_crc={"config.fr.apk"})
    for file, entry, why in (
            ("obb_outside.xapk", "Android/obb/" + PACKAGE + "/../../../data/evil.obb",
             "an expansion file that climbs out of its folder"),
            ("obb_other_app.xapk", "Android/obb/com.other.app/main.1.com.other.app.obb",
             "an expansion file for another app"),
            ("obb_control.xapk", OBB_FOLDER + "main\x01.obb",
             "an expansion file named with a control character"),
            ("obb_backslash.xapk", OBB_FOLDER + "..\\..\\..\\data\\evil.obb",
             "an expansion file that climbs out with backslashes")):
        add(file, [e[:3] for e in xapk[:4]] + [(entry, obb_patch, STORED)], "malformed", why)

    with open(os.path.join(folder, "bundles.json"), "w", encoding="utf-8") as f:
        json.dump({"package": PACKAGE, "cases": cases}, f, indent=1)
    return [os.path.join(folder, c["file"]) for c in cases]


def main():
    fixtures, out, framework = sys.argv[1:4]
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    built = {}
    for name in sorted(os.listdir(fixtures)):
        if os.path.isfile(os.path.join(fixtures, name, "AndroidManifest.xml")):
            built[name] = build_fixture(os.path.join(fixtures, name), name, out, framework)

    tv = built["tv"]
    derived = {
        "tv_deflated_table": dict(compress={"resources.arsc": zipfile.ZIP_DEFLATED}),
        "tv_big_table": dict(compress={"resources.arsc": zipfile.ZIP_DEFLATED},
                             transform={"resources.arsc": lambda t: padded_table(t, 9 << 20)}),
        "tv_stored_manifest": dict(compress={"AndroidManifest.xml": zipfile.ZIP_STORED}),
        "tv_streamed": dict(streamed=True),
    }
    for name, how in derived.items():
        built[name] = os.path.join(out, name + ".apk")
        rewrite(tv, built[name], **how)
    # Another app's compiled manifest under another name comes first: only the entry
    # named AndroidManifest.xml is the manifest.
    with zipfile.ZipFile(built["split"]) as z:
        other = z.read("AndroidManifest.xml")
    built["tv_manifest_second"] = os.path.join(out, "tv_manifest_second.apk")
    rewrite(tv, built["tv_manifest_second"], first={"assets/AndroidManifest.xml": other})
    # Native code where Android's installer does not look for it: a file that is no
    # library, a library in a deeper folder, a folder entry alone.
    built["odd_libs"] = os.path.join(out, "odd_libs.apk")
    rewrite(built["arm64"], built["odd_libs"], added={
        "lib/x86/readme.txt": b"not a library",
        "lib/x86_64/extra/libdeep.so": b"\x7fELF deep",
        "lib/mips/": b"",
        "lib/armeabi-v7a/libkestrova.so": b"\x7fELF arm",
    })

    # Apps large enough that a relay download of them takes several pieces, the manifest
    # first as usual: a TV app, and one with 64-bit ARM code only.
    film = {"assets/film.bin": random.Random(7).randbytes(6 << 20)}
    for name, base in (("tv_large", "tv"), ("arm64_large", "arm64")):
        built[name] = os.path.join(out, name + ".apk")
        rewrite(built[base], built[name], added=film)

    for name, apk in built.items():
        dump(apk, name, out)
    # The TV app's first entry, whole: the relay tests start generated APKs with it.
    _, end = start_of(built["tv"])
    with open(built["tv"], "rb") as f, open(os.path.join(out, "tv.head.bin"), "wb") as head:
        head.write(f.read(end))
    os.symlink(framework, os.path.join(out, "framework-res.apk"))
    dump(framework, "framework-res", out, resources=False)

    zips = make_zip_cases(out)
    bundles = make_bundles(os.path.join(fixtures, "bundle"), out, framework)

    # Fuzz seeds: whole archives, compiled manifests, and resource tables behind the two
    # ids to look up (the label's and the icon's, from aapt's reading of the manifest).
    seeds = {t: os.path.join(out, "fuzz", t) for t in
             ("apk_zip_fuzz", "apk_binary_xml_fuzz", "apk_resources_fuzz", "apk_bundle_fuzz")}
    for d in seeds.values():
        os.makedirs(d)
    for path in zips:
        shutil.copy(path, seeds["apk_zip_fuzz"])
    for path in bundles:
        shutil.copy(path, seeds["apk_bundle_fuzz"])
    for name, apk in list(built.items()) + [("framework-res", framework)]:
        if name != "framework-res" and name != "tv_big_table":
            shutil.copy(apk, seeds["apk_zip_fuzz"])
        with zipfile.ZipFile(apk) as z:
            with open(os.path.join(seeds["apk_binary_xml_fuzz"], name), "wb") as f:
                f.write(z.read("AndroidManifest.xml"))
            if "resources.arsc" not in z.namelist() or name == "tv_big_table":
                continue
            with open(os.path.join(out, name + ".xmltree.txt")) as t:
                tree = t.read()
            ids = []
            for attr in ("label", "icon"):
                m = re.search(r"A: android:%s\(0x01010%s\)=@(0x[0-9a-f]{8})" %
                              (attr, "001" if attr == "label" else "002"), tree)
                ids.append(int(m.group(1), 16) if m else 0)
            with open(os.path.join(seeds["apk_resources_fuzz"], name), "wb") as f:
                f.write(struct.pack("<II", *ids) + z.read("resources.arsc"))


if __name__ == "__main__":
    main()
