#!/usr/bin/env python3
"""Writes a prefs.json like the update client's: one entry per application
under "updateclientdata.apps", in the compact form with sorted keys that the
preference store writes.

  make_prefs_fixture.py APPS OUT.json      the file itself
  make_prefs_fixture.py --inc APPS OUT.inc the same text as a C++ string
"""
import json
import random
import sys


def make(apps):
    rng = random.Random(20261217)
    letters = "abcdefghijklmnop"
    data = {}
    for _ in range(apps):
        app_id = "".join(rng.choice(letters) for _ in range(32))
        data[app_id] = {
            "cohort": "1:%x:" % rng.randrange(1 << 20),
            "cohortname": "Stable",
            "dla": rng.randrange(5000, 7000),
            "dlrc": rng.randrange(5000, 7000),
            "fp": "1.%064x" % rng.randrange(1 << 256),
            "installdate": rng.randrange(5000, 7000),
            "iid": "{%08x-%04x-%04x-%04x-%012x}" % (
                rng.randrange(1 << 32), rng.randrange(1 << 16),
                rng.randrange(1 << 16), rng.randrange(1 << 16),
                rng.randrange(1 << 48)),
            "max_pv": "%d.%d.%d.%d" % tuple(rng.randrange(200) for _ in range(4)),
            "pf": "%032x" % rng.randrange(1 << 128),
            "pv": "%d.%d.%d.%d" % tuple(rng.randrange(200) for _ in range(4)),
        }
    prefs = {
        "updateclientdata": {"apps": data},
        "updateclientlastupdatecheckerror": 0,
        "updateclientthrottleuntil": str(13412345678901234),
        "zel_last_session_id": "{0b4c5d6e-7f80-4192-a3b4-c5d6e7f80912}",
        "active_version": "1.2.3.4",
        "qualified": True,
    }
    return json.dumps(prefs, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False)


def main():
    args = sys.argv[1:]
    as_inc = args and args[0] == "--inc"
    if as_inc:
        args = args[1:]
    apps, out = int(args[0]), args[1]
    text = make(apps)
    with open(out, "w", encoding="utf-8", newline="") as f:
        if as_inc:
            f.write("// Made by make_prefs_fixture.py --inc %d; do not edit.\n"
                    % apps)
            f.write('R"json(%s)json"\n' % text)
        else:
            f.write(text)


if __name__ == "__main__":
    main()
