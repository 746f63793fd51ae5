#!/usr/bin/env python3
"""Makes the inputs of zip_benchmark: an archive of about 200 MB holding
3,000 files (made by Info-ZIP zip) and a gzip body of 50 MB (made by gzip).

Usage: make_benchmark_inputs.py OUTPUT_DIR

The file contents mix text-like runs with random bytes, so the archive is
neither all stored nor all highly compressed.
"""
import os
import random
import subprocess
import sys

FILES = 3000
FILE_SIZE = 100 * 1024
WORDS = [b'update', b'client', b'archive', b'entry', b'version', b'package',
         b'manifest', b'install', b'signature', b'payload']


def content(rng, size):
    parts = []
    total = 0
    while total < size:
        if rng.random() < 0.6:
            chunk = os.urandom(rng.randint(256, 4096))
        else:
            chunk = b' '.join(rng.choice(WORDS)
                              for _ in range(rng.randint(50, 500)))
        parts.append(chunk)
        total += len(chunk)
    return b''.join(parts)[:size]


def main():
    out = os.path.abspath(sys.argv[1])
    tree = os.path.join(out, 'tree')
    os.makedirs(tree, exist_ok=True)
    rng = random.Random(200)
    for i in range(FILES):
        directory = os.path.join(tree, 'dir%02d' % (i % 40))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, 'file%04d.bin' % i), 'wb') as f:
            f.write(content(rng, FILE_SIZE))
    archive = os.path.join(out, 'large.zip')
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run(['zip', '-q', '-r', archive, '.'], cwd=tree, check=True)

    body = os.path.join(out, 'body.bin')
    with open(body, 'wb') as f:
        f.write(content(rng, 50 * 1024 * 1024))
    with open(body + '.gz', 'wb') as f:
        subprocess.run(['gzip', '-c', '-n', body], stdout=f, check=True)


if __name__ == '__main__':
    main()
