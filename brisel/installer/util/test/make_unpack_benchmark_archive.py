#!/usr/bin/env python3
"""Makes the unpacking benchmark's input with Debian's 7zz.

usage: make_unpack_benchmark_archive.py OUT_DIR

Writes OUT_DIR/tree: 300 MiB in 150 files of 2 MiB in 10 directories, a
third each of text-like lines, random bytes and x86-64 machine code (the
host's own programs, cut and repeated), and packs it into
OUT_DIR/large.7z as one solid block through the BCJ2 filter and LZMA2
(with LZMA for the filter's side streams), as the metainstaller's archive
is packed.
"""
import os
import random
import shutil
import subprocess
import sys

FILE_SIZE = 2 << 20
FILES = 150
WORDS = ("update installer archive version channel policy brisel quorvia "
         "machine user scope network fetch download verify unpack register "
         "service task token window thread pool").split()


def text_like(rng, size):
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14)))
        out += ("%08x %s\n" % (rng.getrandbits(32), line)).encode()
    return bytes(out[:size])


def machine_code(size):
    blobs = []
    for name in ("/usr/bin/cmake", "/usr/bin/python3", "/usr/bin/7zz",
                 "/usr/bin/ld"):
        if os.path.exists(name):
            with open(os.path.realpath(name), "rb") as f:
                blobs.append(f.read())
    code = b"".join(blobs) or bytes(size)
    out = bytearray()
    while len(out) < size:
        out += code
    return bytes(out[:size])


def main():
    out = sys.argv[1]
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(7)
    code = machine_code(FILE_SIZE * (FILES // 3))
    for i in range(FILES):
        directory = os.path.join(tree, "bin", "dir%02d" % (i % 10))
        os.makedirs(directory, exist_ok=True)
        kind = i % 3
        if kind == 0:
            data = text_like(rng, FILE_SIZE)
        elif kind == 1:
            data = rng.randbytes(FILE_SIZE)
        else:
            start = (i // 3) * FILE_SIZE
            data = code[start:start + FILE_SIZE]
        with open(os.path.join(directory, "file%03d.bin" % i), "wb") as f:
            f.write(data)
    archive = os.path.join(out, "large.7z")
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run(["7zz", "a", "-t7z", "-m0=BCJ2", "-m1=LZMA2:d=64m",
                    "-m2=LZMA:d=1m", "-m3=LZMA:d=1m", "-mb0:1", "-mb0s1:2",
                    "-mb0s2:3", "-ms=on", archive, "bin"], cwd=tree,
                   check=True, stdout=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
