#!/usr/bin/env python3
"""Fails when a built program imports an allocation function of the C
runtime: the allocator shim must supply every one of them, so that blocks
allocated on one side are released on the same side."""

import argparse
import re
import subprocess
import sys

SHIM_FUNCTIONS = {
    "malloc", "calloc", "realloc", "free", "_msize", "_aligned_malloc",
    "_aligned_realloc", "_aligned_free", "_strdup", "strdup", "_wcsdup",
    "wcsdup",
}
RUNTIMES = {"msvcrt.dll", "ucrtbase.dll"}


def runtime_imports(objdump, program):
    """The names the program imports from the C runtime."""
    output = subprocess.run([objdump, "-p", program], check=True,
                            capture_output=True, text=True).stdout
    names = set()
    in_runtime = False
    for line in output.splitlines():
        dll = re.match(r"\s*DLL Name: (\S+)", line)
        if dll:
            in_runtime = dll.group(1).lower() in RUNTIMES
            continue
        entry = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if in_runtime and entry:
            names.add(entry.group(1))
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    failures = 0
    for program in args.programs:
        imports = runtime_imports(args.objdump, program)
        if not imports:
            print(f"{program}: no import of the C runtime found")
            failures += 1
        leaked = sorted(imports & SHIM_FUNCTIONS)
        if leaked:
            print(f"{program}: imports {', '.join(leaked)} from the C runtime")
            failures += 1
    print(f"{len(args.programs)} programs checked, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
