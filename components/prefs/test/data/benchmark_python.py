#!/usr/bin/env python3
"""The peer figures of prefs_benchmark: python3's json.load of a prefs.json,
and json.dump of the same dictionary in the store's compact sorted form
(written to a temporary file, then put in place of the target), each the
median of REPEATS runs.

  benchmark_python.py PREFS.json [REPEATS]
"""
import json
import os
import statistics
import sys
import tempfile
import time


def main():
    path = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    size = os.path.getsize(path)
    loads, dumps = [], []
    target = os.path.join(os.path.dirname(os.path.abspath(path)),
                          "prefs_python.json")
    for _ in range(repeats):
        start = time.perf_counter()
        with open(path, encoding="utf-8") as f:
            prefs = json.load(f)
        loads.append(time.perf_counter() - start)

        start = time.perf_counter()
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(target))
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(prefs, f, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
        dumps.append(time.perf_counter() - start)
    os.remove(target)
    print("file: %d bytes" % size)
    print("json.load: %.2f ms (median of %d)" %
          (statistics.median(loads) * 1000, repeats))
    print("json.dump: %.2f ms (median of %d)" %
          (statistics.median(dumps) * 1000, repeats))


if __name__ == "__main__":
    main()
