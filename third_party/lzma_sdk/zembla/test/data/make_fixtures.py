#!/usr/bin/env python3
"""Makes the 7z archives of the reader's tests with 7-Zip.

usage: make_fixtures.py 7ZZ OUTDIR

Each archive holds the tree below (names, sizes and contents fixed by the
seeds here), packed with one method; the damaged ones are edited after.
"""
import os
import random
import shutil
import subprocess
import sys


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
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
