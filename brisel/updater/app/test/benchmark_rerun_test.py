#!/usr/bin/env python3
"""Runs the system-scope server benchmark twice in one prefix, with the
benchmark whose COM client starts the scope's update service: each run must
find its server, and once a run has ended nothing of the prefix still runs
the updater from its versioned install directory (a server left so holds
the program that the next run copies over).

Usage: benchmark_rerun_test.py --wine WRAPPER --benchmark EXE --prefix P
"""

import argparse
import os
import subprocess
import sys


def prefix_updaters(prefix):
    """Command lines of this prefix's processes that run an installed
    updater (from a versioned install directory)."""
    found = []
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open('/proc/%s/environ' % pid, 'rb') as f:
                environ = f.read().split(b'\0')
            with open('/proc/%s/cmdline' % pid, 'rb') as f:
                cmdline = f.read().replace(b'\0', b' ').decode(
                    'utf-8', 'replace')
        except OSError:
            continue
        if (b'WINEPREFIX=' + os.path.abspath(prefix).encode()) not in environ:
            continue
        if '\\QuorviaUpdater\\' in cmdline and 'updater.exe' in cmdline:
            found.append(cmdline.strip())
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--wine', required=True)
    parser.add_argument('--benchmark', required=True)
    parser.add_argument('--prefix', required=True)
    args = parser.parse_args()
    env = dict(os.environ, WINEPREFIX=os.path.abspath(args.prefix),
               WINEDEBUG='-all')
    failures = 0
    for run in (1, 2):
        result = subprocess.run(
            [args.wine, args.benchmark,
             '--benchmark_filter=BM_ComClientGetVersion',
             '--benchmark_min_time=1x'],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, timeout=600)
        output = result.stdout.decode('utf-8', 'replace')
        lines = [line for line in output.splitlines()
                 if line.startswith('BM_') or 'system-scope server' in line
                 or 'did not' in line]
        print('run %d: exit code %d' % (run, result.returncode))
        for line in lines:
            print('  ' + line)
        if result.returncode != 0 or 'ERROR OCCURRED' in output:
            print('FAIL: run %d did not reach its server' % run)
            failures += 1
        left = prefix_updaters(args.prefix)
        for line in left:
            print('FAIL: left running after run %d: %s' % (run, line))
        failures += len(left)
    print('%d passed, %d failed' % (2 if not failures else 0,
                                    1 if failures else 0))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
