#!/usr/bin/env python3
"""Fails when a program's import table names a DLL that is not a known DLL.

The loader resolves a known DLL from the system's own section of them and
looks for any other DLL of the import table in the program's folder first,
before the program runs a line: a program started from a download folder
would load a copy planted beside it. Such a program imports every other DLL
late, from the system directory alone."""

import argparse
import re
import subprocess
import sys

# The known DLLs of every Windows 10 and 11 release (the KnownDLLs list of
# the session manager), lower case. SHCORE is left out: the older releases'
# lists lack it.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll",
    "coml2.dll", "difxapi.dll", "gdi32.dll", "gdiplus.dll", "imagehlp.dll",
    "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll",
    "sechost.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
}


def imported_dlls(objdump_output):
    """The DLL names of the import table (not of the delay-import table)
    in the text of `objdump -p`."""
    names = []
    in_imports = False
    for line in objdump_output.splitlines():
        if line.startswith("The Import Tables"):
            in_imports = True
            continue
        if in_imports and line[:1].strip():
            # The next table's heading (a line that is not indented).
            if not line.startswith("There is"):
                in_imports = False
            continue
        dll = re.match(r"\s+DLL Name: (\S+)$", line)
        if in_imports and dll:
            names.append(dll.group(1))
    return names


def load_config_present(objdump_output):
    """Whether the image has a load configuration (whose DependentLoadFlags
    would change how the imports are searched): none is expected."""
    entry = re.search(r"^Entry a ([0-9a-f]+) ([0-9a-f]+) Load Configuration",
                      objdump_output, re.M)
    return bool(entry) and int(entry.group(2), 16) != 0


def check(program, objdump_output):
    """Failure lines for one program."""
    failures = []
    names = imported_dlls(objdump_output)
    if not names:
        failures.append(f"{program}: no import table found")
    for name in names:
        if name.lower() not in KNOWN_DLLS:
            failures.append(f"{program}: imports {name}, not a known DLL: "
                            "the loader would take a copy beside the program")
    if load_config_present(objdump_output):
        failures.append(f"{program}: has a load configuration, which this "
                        "check does not read")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    failures = []
    for program in args.programs:
        output = subprocess.run([args.objdump, "-p", program], check=True,
                                capture_output=True, text=True).stdout
        print(f"{program}: imports {', '.join(imported_dlls(output))}")
        failures += check(program, output)
    for line in failures:
        print(line)
    print(f"{len(args.programs)} programs checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
