#!/usr/bin/env python3
"""Packs the updater and its files into the metainstaller's resource.

usage: pack_metainstaller.py --7zz 7ZZ --out DIR --updater EXE
           [--file PATH]... [--offline-app GUID]

Stages DIR/stage/bin with EXE as updater.exe and each PATH beside it (and,
with --offline-app, an offline bundle directory bin/Offline/GUID), packs
"bin" into DIR/updater.7z (LZMA2 with the BCJ2 filter for the programs,
LZMA for its call and jump streams, solid), stores that into DIR/UPDATER.PACKED.7Z uncompressed, and writes
DIR/metainstaller_archive.rc naming it as resource "UPDATER.PACKED.7Z" of
type "B7".
"""
import argparse
import os
import shutil
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--7zz', dest='sevenzip', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--updater', required=True)
    parser.add_argument('--file', action='append', default=[])
    parser.add_argument('--offline-app')
    args = parser.parse_args()

    stage = os.path.join(args.out, 'stage')
    shutil.rmtree(stage, ignore_errors=True)
    bin_dir = os.path.join(stage, 'bin')
    os.makedirs(bin_dir)
    shutil.copyfile(args.updater, os.path.join(bin_dir, 'updater.exe'))
    for path in args.file:
        shutil.copyfile(path, os.path.join(bin_dir, os.path.basename(path)))
    if args.offline_app:
        bundle = os.path.join(bin_dir, 'Offline', args.offline_app)
        os.makedirs(bundle)
        with open(os.path.join(bundle, 'offline.txt'), 'w') as f:
            f.write('offline bundle\n')

    inner = os.path.join(args.out, 'updater.7z')
    outer = os.path.join(args.out, 'UPDATER.PACKED.7Z')
    for path in (inner, outer):
        if os.path.exists(path):
            os.remove(path)
    quiet = dict(stdout=subprocess.DEVNULL)
    # The densest settings the metainstaller's decoder reads: the longest
    # matches and a deep match search for the code (LZMA2, four literal
    # context bits), and no literal context but the position in a 32-bit
    # word for BCJ2's call and jump streams, which hold 32-bit addresses.
    # Only packing takes longer (a few seconds); unpacking does not.
    streams = 'LZMA:d=1m:fb=273:mc=10000:lc=0:lp=2'
    subprocess.run([args.sevenzip, 'a', '-t7z', '-m0=BCJ2',
                    '-m1=LZMA2:d=24m:fb=273:mc=10000:lc=4', '-m2=' + streams,
                    '-m3=' + streams, '-mb0:1', '-mb0s1:2', '-mb0s2:3',
                    '-ms=on', inner, 'bin'], cwd=stage, check=True, **quiet)
    subprocess.run([args.sevenzip, 'a', '-t7z', '-mx=0', outer, inner],
                   check=True, **quiet)
    rc = os.path.join(args.out, 'metainstaller_archive.rc')
    with open(rc + '.tmp', 'w') as f:
        f.write('// Generated: the packed updater.\n')
        f.write('UPDATER.PACKED.7Z B7 "%s"\n' % outer.replace('\\', '/'))
    os.replace(rc + '.tmp', rc)
    return 0


if __name__ == '__main__':
    sys.exit(main())
