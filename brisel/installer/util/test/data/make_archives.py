#!/usr/bin/env python3
"""Makes the archives of the unpacking tests with 7-Zip.

usage: make_archives.py 7ZZ OUTDIR

good.7z holds a small tree (solid, so the scratch file is used); the others
are single-file archives whose stored name is then edited in place, with
the header CRCs made right again, into names 7-Zip would refuse to write or
that name a Windows device.
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib


def pack(sevenzip, cwd, archive, names, *switches):
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run([sevenzip, "a", "-bd", "-bso0", archive] + names +
                   list(switches), check=True, cwd=cwd)


def rename(archive, old, new):
    """Replaces the UTF-16 name `old` with `new` (same length) in a plain
    header and fixes both header checksums."""
    assert len(old) == len(new)
    data = bytearray(open(archive, "rb").read())
    offset, size = struct.unpack_from("<QQ", data, 12)
    start = 32 + offset
    header = data[start:start + size]
    at = header.find(old.encode("utf-16-le"))
    assert at >= 0, (archive, old)
    header[at:at + 2 * len(old)] = new.encode("utf-16-le")
    data[start:start + size] = header
    struct.pack_into("<I", data, 28, zlib.crc32(header))
    struct.pack_into("<I", data, 8, zlib.crc32(bytes(data[12:32])))
    open(archive, "wb").write(data)


def main():
    sevenzip, out = sys.argv[1], sys.argv[2]
    src = os.path.join(out, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(os.path.join(src, "bin", "empty_dir"))
    with open(os.path.join(src, "updater.exe"), "wb") as f:
        f.write(b"MZ" + bytes(range(256)) * 40)
    with open(os.path.join(src, "bin", "notes.txt"), "w") as f:
        f.write("notes\n" * 500)
    os.utime(os.path.join(src, "updater.exe"), (1500000000, 1500000000))
    pack(sevenzip, src, os.path.join(out, "good.7z"),
         ["updater.exe", "bin"], "-m0=LZMA2", "-ms=on")
    with open(os.path.join(src, "xx_evil.txt"), "w") as f:
        f.write("evil\n")
    for name, new in [("parent.7z", "../evil.txt"),
                      ("absolute.7z", "C:/evil.txt"),
                      ("rooted.7z", "\\x_evil.txt"[:11]),
                      ("device.7z", "bin/nul.txt"),
                      ("device_dir.7z", "CON/evil.tx"),
                      ("device_port.7z", "COM1 . .txt")]:
        path = os.path.join(out, name)
        pack(sevenzip, src, path, ["xx_evil.txt"], "-m0=Copy", "-mhc=off")
        rename(path, "xx_evil.txt", new)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
