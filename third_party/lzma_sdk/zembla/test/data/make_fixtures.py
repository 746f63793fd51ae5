#!/usr/bin/env python3
"""Makes the 7z archives of the reader's tests with 7-Zip.

usage: make_fixtures.py 7ZZ OUTDIR

Each archive holds the tree below (names, sizes and contents fixed by the
seeds here), packed with one method; the damaged ones are edited after.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib


def tree(root):
    rng = random.Random(18107)
    os.makedirs(os.path.join(root, "dir", "sub"), exist_ok=True)
    files = {
        "a.txt": b"alpha\n" * 1000,
        "dir/b.bin": bytes(rng.randrange(256) for _ in range(70000)),
        "dir/sub/c.txt": b"gamma " * 3000,
        # x86 code-like bytes, so the branch filters have calls to convert.
        "prog.exe": b"".join(b"\xe8" + rng.randbytes(4) + b"\x90" * 11
                             for _ in range(8000)),
        "empty.dat": b"",
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.utime(os.path.join(root, "a.txt"), (1600000000, 1600000000))


def pack(sevenzip, out, name, *switches):
    path = os.path.join(out, name)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run([sevenzip, "a", "-bd", "-bso0", path, "a.txt", "dir",
                    "prog.exe", "empty.dat"] + list(switches),
                   check=True, cwd=os.path.join(out, "tree"))
    return path


def number(value):
    """A number as the 7z header writes it: the first byte's leading ones
    count the little-endian bytes that follow."""
    for extra in range(8):
        if value < 1 << (7 * (extra + 1)):
            first = ((0xFF00 >> extra) & 0xFF) | (value >> (8 * extra))
            return bytes([first]) + (value & ((1 << (8 * extra)) - 1)).to_bytes(
                extra, "little")
    return b"\xff" + value.to_bytes(8, "little")


def edit_header(path, edits, out_path):
    """Applies (old, new) byte replacements, each found exactly once, to the
    plain (uncompressed) header of a 7-Zip archive, and writes the archive
    with its header length and checksums made right again."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    offset, size = struct.unpack_from("<QQ", data, 12)
    header = bytes(data[32 + offset:32 + offset + size])
    for old, new in edits:
        assert header.count(old) == 1, (path, old)
        header = header.replace(old, new)
    data[32 + offset:] = header
    struct.pack_into("<QQI", data, 12, offset, len(header), zlib.crc32(header))
    struct.pack_into("<I", data, 8, zlib.crc32(bytes(data[12:32])))
    with open(out_path, "wb") as f:
        f.write(data)


def pack_small(sevenzip, out, name, files, *switches):
    """An archive of a few small files (one time, so that the header's
    per-file times and attributes are all alike), with a plain header."""
    root = os.path.join(out, "small")
    os.makedirs(root, exist_ok=True)
    for file_name, data in files:
        with open(os.path.join(root, file_name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(root, file_name), (1600000000, 1600000000))
    path = os.path.join(out, name)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run([sevenzip, "a", "-bd", "-bso0", path, "-mhc=off"] +
                   [file_name for file_name, _ in files] + list(switches),
                   check=True, cwd=root)
    return path


def make_edited(sevenzip, out):
    alpha, gamma = b"alpha\n" * 500, b"gamma " * 500
    # 7-Zip lists the files without data first; the reader must also take an
    # empty file that stands between two files of a solid folder, as 7-Zip
    # reads it. The names are as long as each other, so swapping them (and
    # the empty-stream bits) is the whole change.
    solid = pack_small(sevenzip, out, "empty_between.7z",
                       [("a.txt", alpha), ("e.txt", b""), ("c.txt", gamma)],
                       "-m0=LZMA2", "-ms=on")
    edit_header(solid, [
        ("e.txt\0a.txt\0".encode("utf-16-le"),
         "a.txt\0e.txt\0".encode("utf-16-le")),
        (bytes([0x0E, 0x01, 0x80]), bytes([0x0E, 0x01, 0x40])),
    ], solid)
    # A solid folder of two files whose first file claims more than the
    # folder holds (the second's size, the rest, then wraps around): 8 GiB,
    # and 2^63 + 1, which is negative as a signed size.
    pair = pack_small(sevenzip, out, "pair.7z",
                      [("a.txt", alpha), ("c.txt", gamma)],
                      "-m0=LZMA2", "-ms=on")
    for name, size in (("oversized_entry.7z", 8 << 30),
                       ("negative_entry.7z", (1 << 63) + 1)):
        edit_header(pair, [(bytes([0x09]) + number(len(alpha)),
                            bytes([0x09]) + number(size))],
                    os.path.join(out, name))
    # One file in a folder that claims 8 GiB for a few hundred bytes.
    single = pack_small(sevenzip, out, "single.7z", [("a.txt", alpha)],
                        "-m0=LZMA")
    edit_header(single, [(bytes([0x0C]) + number(len(alpha)),
                          bytes([0x0C]) + number(8 << 30))],
                os.path.join(out, "overclaimed_folder.7z"))


def main():
    sevenzip, out = sys.argv[1], sys.argv[2]
    src = os.path.join(out, "tree")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    tree(src)
    pack(sevenzip, out, "copy.7z", "-m0=Copy", "-ms=off")
    pack(sevenzip, out, "lzma.7z", "-m0=LZMA", "-ms=off")
    pack(sevenzip, out, "lzma2_solid.7z", "-m0=LZMA2", "-ms=on")
    pack(sevenzip, out, "bcj2.7z", "-m0=LZMA", "-mf=BCJ2", "-ms=on")
    pack(sevenzip, out, "encrypted_header.7z", "-mhe=on", "-pSECRET")
    pack(sevenzip, out, "unsupported.7z", "-m0=BZip2", "-ms=off")
    # A stored file's byte changed after packing: its CRC no longer holds.
    bad = pack(sevenzip, out, "bad_crc.7z", "-m0=Copy", "-ms=off")
    with open(bad, "r+b") as f:
        f.seek(32 + 10)
        byte = f.read(1)
        f.seek(32 + 10)
        f.write(bytes([byte[0] ^ 0xFF]))
    make_edited(sevenzip, out)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
