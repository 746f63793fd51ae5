#!/usr/bin/env python3
"""Makes the puffin benchmark's inputs in OUT (not kept in the tree):
  data.bin      100 MiB of word text with incompressible stretches
  data.deflate  its raw deflate stream (python3 zlib, level 6)
  data.br       the same bytes compressed by the brotli tool (quality 9)
  old.zip       an archive of about 50 MB (python3 zipfile, deflated)
  new.zip       the same archive with a tenth of its entries changed
Usage: make_benchmark_inputs.py OUT
"""
import os
import random
import subprocess
import sys
import zipfile
import zlib

MIB = 1 << 20


def text(rng, size):
    words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz')
                   for _ in range(rng.randint(2, 9))) for _ in range(8192)]
    seps = [b' ', b' ', b' ', b', ', b'.\n', b' = ', b'(', b');\n']
    out = []
    n = 0
    while n < size:
        line = b''.join(words[i] + seps[i & 7]
                        for i in rng.choices(range(8192), k=4096))
        out.append(line)
        n += len(line)
    return b''.join(out)[:size]


def content(rng, size):
    # Nine parts text to one part random bytes, in 64 KiB pieces, so the
    # stream has dynamic, fixed-looking short and stored blocks.
    parts = []
    n = 0
    while n < size:
        piece = (rng.randbytes(64 * 1024) if rng.random() < 0.1
                 else text(rng, 640 * 1024))
        parts.append(piece)
        n += len(piece)
    return b''.join(parts)[:size]


def write_zip(path, entries):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(29)
    data = content(rng, 100 * MIB)
    with open(os.path.join(out, 'data.bin'), 'wb') as f:
        f.write(data)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    with open(os.path.join(out, 'data.deflate'), 'wb') as f:
        f.write(c.compress(data) + c.flush())
    subprocess.run(['brotli', '-f', '-q', '9', '-o',
                    os.path.join(out, 'data.br'),
                    os.path.join(out, 'data.bin')], check=True)
    # 90 MiB of entries of 256 KiB deflate to about 50 MB.
    entries = [('dir%02d/file%04d.txt' % (i % 40, i), content(rng, 256 * 1024))
               for i in range(360)]
    write_zip(os.path.join(out, 'old.zip'), entries)
    for i in range(0, len(entries), 10):
        name, old = entries[i]
        at = rng.randrange(len(old) - 4096)
        entries[i] = (name, old[:at] + text(rng, 4096) + old[at + 4096:])
    write_zip(os.path.join(out, 'new.zip'), entries)


if __name__ == '__main__':
    main()
