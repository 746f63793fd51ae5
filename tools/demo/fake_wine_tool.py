#!/usr/bin/env python3
"""A stand-in for the Wine tools that the end-to-end scenario runs, for its
own tests: as `wine-run` (cmd's echo of a folder, reg query, export and
delete, a program's --version, the exit-code probe, the CA tool) and as
`winepath -u`, over a registry kept in a JSON file.

Set by its environment, in FAKE_WINE_DIR:
  registry.json  {key: {value name: data}}, which reg reads and changes
  starts.jsonl   a line for each start: its arguments
  failing        "N TEXT": the first N starts of each command line that
                 holds TEXT fail as Wine's failed starts do (a failing
                 exit, and no output or only the lines in failure.txt)
  hanging        present: every start waits without end
"""
import hashlib
import json
import os
import sys
import time

DIR = os.environ["FAKE_WINE_DIR"]


def path(name):
    return os.path.join(DIR, name)


def registry():
    try:
        with open(path("registry.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def fails_now(args):
    """Whether this start is one of the first N of its command line."""
    try:
        with open(path("failing")) as f:
            failing, _, only = f.read().partition(" ")
    except FileNotFoundError:
        return False
    if only not in " ".join(args):
        return False
    counter = path("count-" + hashlib.sha256(
        "\0".join(args).encode()).hexdigest()[:16])
    count = 0
    if os.path.exists(counter):
        with open(counter) as f:
            count = int(f.read())
    with open(counter, "w") as f:
        f.write(str(count + 1))
    return count < int(failing)


def reg(args):
    keys = registry()
    command, key = args[0], args[1]
    if command == "query":
        values = keys.get(key)
        if values is None:
            sys.stdout.write("reg: Unable to find the specified registry "
                             "key\r\n")
            return 1
        if "/v" in args:
            name = args[args.index("/v") + 1]
            if name not in values:
                sys.stdout.write("reg: Unable to find the specified "
                                 "registry key or value\r\n")
                return 1
            sys.stdout.write("\r\n%s\r\n    %s    REG_SZ    %s\r\n\r\n" % (
                key, name, values[name]))
        return 0
    if command == "export":
        found = {k: v for k, v in keys.items()
                 if k == key or k.startswith(key + "\\")}
        if not found:
            sys.stdout.write("reg: Unable to find the specified registry "
                             "key\r\n")
            return 1
        text = "Windows Registry Editor Version 5.00\r\n"
        for k, values in sorted(found.items()):
            text += "\r\n[%s]\r\n" % k + "".join(
                '"%s"="%s"\r\n' % (n, d) for n, d in sorted(values.items()))
        with open(args[2][2:], "wb") as f:
            f.write(b"\xff\xfe" + text.encode("utf-16-le"))
        return 0
    if command == "delete":
        if key not in keys:
            sys.stdout.write("reg: Unable to find the specified registry "
                             "key\r\n")
            return 1
        del keys[key]
        with open(path("registry.json"), "w") as f:
            json.dump(keys, f)
        return 0
    return 2


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    with open(path("starts.jsonl"), "a") as f:
        f.write(json.dumps([tool] + args) + "\n")
    if os.path.exists(path("hanging")):
        os.execvp("sleep", ["sleep", "600"])
    if fails_now([tool] + args):
        if os.path.exists(path("failure.txt")):
            with open(path("failure.txt")) as f:
                sys.stderr.write(f.read())
        return 1
    if tool == "winepath":
        windows = args[1]
        unix = (windows[2:] if windows.startswith("Z:") else
                os.path.join(os.environ["WINEPREFIX"], "drive_c",
                             windows[3:].replace("\\", "/")))
        print(unix)
        return 0
    program = os.path.basename(args[0].replace("\\", "/")).lower()
    if program == "cmd":
        folders = {"%LOCALAPPDATA%": "C:\\users\\tester\\AppData\\Local",
                   "%ProgramFiles%": "C:\\Program Files"}
        sys.stdout.write(folders.get(args[3], args[3]) + "\r\n")
        return 0
    if program == "reg":
        return reg(args[1:])
    if program == "exit_code_probe.exe":
        sys.stdout.write("exit code: 0\r\n")
        return 0
    if "--version" in args:
        sys.stdout.write("1.0.0.0\r\n")
        return 0
    if program == "winhttp_trust_test_ca.exe":
        return 0
    sys.stderr.write("fake_wine_tool: no such tool: %s\n" % args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
