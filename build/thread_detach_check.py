#!/usr/bin/env python3
"""Refuses a detached std::thread in the tree's C++ sources.

The toolchain's thread library (winpthreads, linked statically) puts the
record of a std::thread detached after its function has returned back on
its free list while the ending thread still uses it; a thread the library
did not start (an RPC worker, a pool worker) can take it on its first
thread-local access, and the ending thread's exit then zeroes it under
that thread, whose next thread-local access spins for good. A thread that
nobody joins is therefore a base::PlatformThread (a Win32 thread, whose
Detach only closes its handle), never a detached std::thread.

The check reads tokens, not types: outside comments and literals it refuses
every call of a member detach (`.detach(`, `->detach(`) and every naming
of `thread::detach`. PlatformThread::Detach is spelt otherwise.

  build/thread_detach_check.py --root SRC

Exit status 0 when no source detaches a thread this way, 1 with one line
per place otherwise.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes import source_files  # noqa: E402

DETACH_RE = re.compile(r'(?:\.|->)\s*detach\s*\(|\bthread\s*::\s*detach\b')
# Comments, raw strings, strings and character literals, each as one match.
HIDDEN_RE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|'
    r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code_only(text):
    """`text` with its comments and literals blanked, lines kept."""
    def blank(match):
        return re.sub(r'[^\n]', ' ', match.group(0))
    return HIDDEN_RE.sub(blank, text)


def breaches(path, text):
    """One "path:line: source line" per detach in `text`."""
    found = []
    code = code_only(text)
    lines = text.splitlines()
    for match in DETACH_RE.finditer(code):
        number = code.count('\n', 0, match.start()) + 1
        found.append('%s:%d: %s' % (path, number, lines[number - 1].strip()))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n', 1)[0])
    parser.add_argument('--root', required=True)
    args = parser.parse_args(argv)
    found = []
    for path in source_files(args.root):
        with open(os.path.join(args.root, path), encoding='utf-8',
                  errors='replace') as f:
            found.extend(breaches(path, f.read()))
    for line in found:
        print(line)
    if found:
        print('A thread nobody joins is a base::PlatformThread, detached '
              'with PlatformThread::Detach; a std::thread is joined.')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
