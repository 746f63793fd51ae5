#!/usr/bin/env python3
"""Writes raw deflate streams for the puffer and huffer round trips.

Usage: make_deflate_fixtures.py OUT_DIR

Each fixture NAME.deflate is a raw deflate stream whose inflated bytes are in
NAME.raw. Streams come from python3's zlib at every level and strategy, from
gzip and zip (their deflate data cut out of the container), and a
hand-assembled stream that mixes stored, fixed and dynamic blocks.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib


def corpus():
    rnd = random.Random(29)
    words = [b"update", b"patch", b"deflate", b"puff", b"huff", b"block",
             b"stream", b"literal", b"distance", b"length", b"\n", b" "]
    text = b"".join(rnd.choice(words) for _ in range(12000))
    noise = bytes(rnd.getrandbits(8) for _ in range(20000))
    runs = b"a" * 5000 + b"ab" * 3000 + bytes(range(256)) * 40
    # A repeat 32,768 bytes back exercises the longest distance.
    far = bytes(rnd.getrandbits(8) for _ in range(300))
    spaced = far + bytes(32768 - 300) + far
    return text + noise + runs + spaced


def write(out_dir, name, deflate, raw):
    assert zlib.decompress(deflate, -15) == raw, name
    with open(os.path.join(out_dir, name + ".deflate"), "wb") as f:
        f.write(deflate)
    with open(os.path.join(out_dir, name + ".raw"), "wb") as f:
        f.write(raw)


def raw_deflate(data, level, strategy):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def gzip_member_deflate(blob):
    # RFC 1952 header: fixed 10 bytes, then optional fields by FLG.
    flg = blob[3]
    pos = 10
    if flg & 4:
        (xlen,) = struct.unpack("<H", blob[pos:pos + 2])
        pos += 2 + xlen
    if flg & 8:
        pos = blob.index(b"\0", pos) + 1
    if flg & 16:
        pos = blob.index(b"\0", pos) + 1
    if flg & 2:
        pos += 2
    return blob[pos:-8]


def zip_entry_deflate(blob):
    # First local file header; zip was run without data descriptors.
    assert blob[:4] == b"PK\x03\x04"
    method, = struct.unpack("<H", blob[8:10])
    assert method == 8
    csize, = struct.unpack("<I", blob[18:22])
    nlen, xlen = struct.unpack("<HH", blob[26:30])
    start = 30 + nlen + xlen
    return blob[start:start + csize]


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    data = corpus()
    strategies = {
        "default": zlib.Z_DEFAULT_STRATEGY,
        "filtered": zlib.Z_FILTERED,
        "huffman": zlib.Z_HUFFMAN_ONLY,
        "rle": zlib.Z_RLE,
        "fixed": zlib.Z_FIXED,
    }
    for level in range(10):
        for sname, strategy in strategies.items():
            write(out_dir, "zlib_l%d_%s" % (level, sname),
                  raw_deflate(data, level, strategy), data)
    write(out_dir, "zlib_empty", raw_deflate(b"", 6, 0), b"")

    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "corpus.bin")
        with open(src, "wb") as f:
            f.write(data)
        for level in (1, 9):
            blob = subprocess.run(["gzip", "-c", "-n", "-%d" % level, src],
                                  check=True, stdout=subprocess.PIPE).stdout
            write(out_dir, "gzip_l%d" % level, gzip_member_deflate(blob), data)
        archive = os.path.join(tmp, "corpus.zip")
        subprocess.run(["zip", "-q", "-9", "-j", archive, src], check=True)
        with open(archive, "rb") as f:
            write(out_dir, "zip_l9", zip_entry_deflate(f.read()), data)

    # Non-final blocks of several kinds, each segment ended on a byte
    # boundary by a sync flush, then a dynamic final block.
    parts = [(data[:3000], 0, zlib.Z_DEFAULT_STRATEGY),
             (data[3000:9000], 6, zlib.Z_FIXED),
             (data[9000:30000], 9, zlib.Z_DEFAULT_STRATEGY),
             (data[30000:31000], 0, zlib.Z_DEFAULT_STRATEGY)]
    mixed = b""
    raw = b""
    for chunk, level, strategy in parts:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
        mixed += c.compress(chunk) + c.flush(zlib.Z_SYNC_FLUSH)
        raw += chunk
    tail = data[31000:40000]
    mixed += raw_deflate(tail, 9, zlib.Z_DEFAULT_STRATEGY)
    write(out_dir, "mixed_blocks", mixed, raw + tail)

    # Small whole streams for the mutation tests.
    small = data[:1500]
    write(out_dir, "small_dynamic", raw_deflate(small, 9, 0), small)
    write(out_dir, "small_fixed", raw_deflate(small, 6, zlib.Z_FIXED), small)
    write(out_dir, "small_stored", raw_deflate(small[:200], 0, 0),
          small[:200])
    small_mixed = b""
    for chunk, level, strategy in ((small[:100], 0, 0),
                                   (small[100:600], 6, zlib.Z_FIXED)):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
        small_mixed += c.compress(chunk) + c.flush(zlib.Z_SYNC_FLUSH)
    small_mixed += raw_deflate(small[600:], 9, 0)
    write(out_dir, "small_mixed", small_mixed, small)

    # Two versions of a zip archive of a few files, for the patch round trip,
    # and a brotli stream made by the brotli tool.
    rnd = random.Random(5)
    with tempfile.TemporaryDirectory() as tmp:
        for version in (1, 2):
            folder = os.path.join(tmp, "v%d" % version)
            os.makedirs(folder)
            for i in range(4):
                body = data[i * 20000:(i + 1) * 20000]
                if version == 2:
                    body = body[:5000] + b"changed in version two" + body[5000:]
                with open(os.path.join(folder, "file%d.txt" % i), "wb") as f:
                    f.write(body)
            with open(os.path.join(folder, "stored.bin"), "wb") as f:
                f.write(bytes(rnd.getrandbits(8) for _ in range(3000)))
            archive = os.path.join(out_dir, "archive_v%d.zip" % version)
            if os.path.exists(archive):
                os.remove(archive)
            subprocess.run(["zip", "-q", "-X", "-D", "-9", archive] +
                           sorted(os.listdir(folder)), cwd=folder, check=True)
        raw = data[:50000]
        with open(os.path.join(out_dir, "payload.raw"), "wb") as f:
            f.write(raw)
        subprocess.run(["brotli", "-f", "-q", "9", "-o",
                        os.path.join(out_dir, "payload.br"),
                        os.path.join(out_dir, "payload.raw")], check=True)
    # A brotli bomb: 32 MiB of zeros in a few hundred bytes.
    with open(os.path.join(out_dir, "bomb.br"), "wb") as f:
        subprocess.run(["brotli", "-q", "5", "-c"], input=bytes(32 << 20),
                       stdout=f, check=True)


if __name__ == "__main__":
    main()
