#!/usr/bin/env python3
"""Reads an event-history file as its outside readers do and describes it.

usage: check_history.py HISTORY OUTPUT

Every line must be one compact JSON object with its keys (nested ones too)
in sorted order, ended by a line feed. For each record one line goes to
OUTPUT: "eventType bound" followed by its top-level keys in file order; a
line "ERROR ..." reports a record that breaks the format.
"""
import json
import os
import sys


def keys_in_order(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise ValueError("keys out of order: %s" % keys)
    return dict(pairs)


def main():
    history = sys.argv[1]
    out = []
    with open(history, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        out.append("ERROR last line has no line feed")
    for raw in data.split(b"\n"):
        if not raw:
            continue
        line = raw.decode("utf-8")
        try:
            record = json.loads(line, object_pairs_hook=keys_in_order)
        except ValueError as e:
            out.append("ERROR %s" % e)
            continue
        if json.dumps(record, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False) != line:
            out.append("ERROR not compact: %s" % line)
            continue
        if not isinstance(record.get("deviceUptime"), str) or \
                not record["deviceUptime"].isdigit():
            out.append("ERROR deviceUptime: %s" % line)
            continue
        out.append(" ".join([record.get("eventType", "?"),
                             record.get("bound", "?")] + list(record.keys())))
    return out


if __name__ == "__main__":
    try:
        lines = main()
    except Exception as e:  # The test reads the verdict from the file.
        lines = ["ERROR %r" % e]
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(sys.argv[2] + ".tmp", sys.argv[2])
