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
damage it carries. OUT/fuzz/<target>/ holds seeds for the fuzz targets.
Everything is made again on every run; nothing depends on what a previous run left.
"""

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

    # Fuzz seeds: whole archives, compiled manifests, and resource tables behind the two
    # ids to look up (the label's and the icon's, from aapt's reading of the manifest).
    seeds = {t: os.path.join(out, "fuzz", t) for t in
             ("apk_zip_fuzz", "apk_binary_xml_fuzz", "apk_resources_fuzz")}
    for d in seeds.values():
        os.makedirs(d)
    for path in zips:
        shutil.copy(path, seeds["apk_zip_fuzz"])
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
