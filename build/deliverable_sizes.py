#!/usr/bin/env python3
"""The sizes of the deliverables: their shares by library, and their budgets.

  deliverable_sizes.py map FILE.map [--top N]
      The bytes each library (archive, or the target of a lone object file)
      puts into the loaded sections of the image, largest first, from the
      linker map GNU ld or lld writes with -Wl,-Map. Debug sections and what
      --gc-sections dropped are not counted. lld's map names an archive
      member without its archive, so its symbol map (NAME.symbols.map
      beside it, from -Wl,--Xlink=-map:..., which names each symbol's
      archive and member) tells the archives apart.

  deliverable_sizes.py check --budgets FILE NAME=PATH...
      Compares each named file's size with its budget (FILE: "NAME BYTES"
      lines, # comments) and fails, naming the figure, when one is over or a
      named deliverable has no budget or no file. Each file must also ship
      without its symbol table and debug sections, and name in its
      .gnu_debuglink section a file beside it whose CRC matches (where the
      build keeps them).
"""

import argparse
import collections
import os
import re
import struct
import sys
import zlib

# Output sections that end up in the image's file; .bss takes no file bytes.
_LOADED = {
    ".text", ".data", ".rdata", ".rodata", ".pdata", ".xdata", ".idata",
    ".edata", ".rsrc", ".tls", ".CRT", ".reloc", ".eh_frame",
}
_INPUT_LINE = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
_MEMBER = re.compile(r"^(.*\.a)\((.*)\)$")

# Third-party libraries under their project's name; the rest keep the name
# of their archive (lib and .a dropped) or of their target.
_FAMILIES = [
    (re.compile(r"^absl_"), "Abseil"),
    (re.compile(r"^s?icu|^sicudt$"), "ICU"),
    (re.compile(r"^protobuf"), "protobuf-lite"),
    (re.compile(r"^(stdc\+\+|supc\+\+)$"), "libstdc++"),
    (re.compile(r"^(mingwex|mingw32|msvcrt|gcc|gcc_eh|winpthread|moldname|"
                r"pthread|ucrt\w*|crt2|dllcrt2|crtbegin|crtend)$"),
     "mingw-w64 runtime"),
]


def _library(path, deps_markers):
    match = _MEMBER.match(path)
    if match:
        archive = match.group(1)
        name = os.path.basename(archive)
        name = re.sub(r"^lib", "", name)
        name = re.sub(r"\.a$", "", name)
        third_party = any(marker in archive for marker in deps_markers)
        if name == "crypto" and third_party:
            return "BoringSSL"
        if name.startswith("lib") is False and archive.startswith("/usr/"):
            # A system import library (kernel32, user32...): its thunks.
            for pattern, family in _FAMILIES:
                if pattern.search(name):
                    return family
            if "mingw32/lib/" in archive:
                return "system import libraries"
        for pattern, family in _FAMILIES:
            if pattern.search(name):
                return family
        return name
    target = re.search(r"CMakeFiles/([^/]+)\.dir/", path)
    if target:
        return target.group(1)
    name = os.path.basename(path)
    for pattern, family in _FAMILIES:
        if pattern.search(re.sub(r"\.o(bj)?$", "", name)):
            return family
    return name


# lld's map: "RVA SIZE ALIGN" then the output section, an input section
# ("FILE:(SECTION)", indented), or a symbol (indented further).
_LLD_HEADER = "Address  Size     Align Out     In      Symbol"
_LLD_LINE = re.compile(r"^([0-9a-f]{8}) ([0-9a-f]{8}) +(\d+) (.*)$")
_LLD_INPUT = re.compile(r"^ {8}(\S.*):\((.*)\)$")
# lld's symbol map: "SECTION:OFFSET NAME RVA+BASE [f] [i] ARCHIVE:MEMBER" for
# an archive member (the archive's file name without .a), or a bare object.
_SYMBOL_LINE = re.compile(
    r"^ [0-9a-f]{4}:[0-9a-f]{8}\s+(\S+)\s+([0-9a-f]{16})(?:\s+[fi])*\s+(\S+)$")
_LOAD_ADDRESS = re.compile(r"Preferred load address is ([0-9a-f]+)")
# The tree's own crypto target shares BoringSSL's archive name (libcrypto.a):
# its members define the crypto:: namespace, BoringSSL's never do.
_TREE_CRYPTO_SYMBOL = "_ZN6crypto"


def _symbol_members(symbols_text):
    """From lld's symbol map: [(address, archive, member)] sorted by
    address, and {member: {archive}}; `archive` is None for a bare object.
    The archive of the tree's crypto target is named "crypto (tree)"."""
    base = 0
    entries = []
    crypto_tree_members = set()
    for line in symbols_text.splitlines():
        load = _LOAD_ADDRESS.search(line)
        if load:
            base = int(load.group(1), 16)
            continue
        match = _SYMBOL_LINE.match(line)
        if not match:
            continue
        name, address, where = match.groups()
        archive, sep, member = where.rpartition(":")
        if not sep or where.startswith("<"):
            archive, member = None, where
        entries.append((int(address, 16) - base, archive, member))
        if archive == "libcrypto" and name.startswith(_TREE_CRYPTO_SYMBOL):
            crypto_tree_members.add(member)
    entries = [(address, "crypto (tree)" if archive == "libcrypto" and
                member in crypto_tree_members else archive, member)
               for address, archive, member in entries]
    entries.sort(key=lambda entry: entry[0])
    archives = collections.defaultdict(set)
    for _, archive, member in entries:
        if archive:
            archives[member].add(archive)
    return entries, archives


def _lld_library(archive, member):
    if archive == "crypto (tree)":
        return "crypto"
    if archive == "libcrypto":
        return "BoringSSL"
    # A system import library's members are its thunks and descriptors.
    if re.match(r"^lib\w+s\d+\.o$|^lib\w+[ht]\.o$", member) and \
            archive and not archive.startswith("libabsl_"):
        name = re.sub(r"^lib", "", archive)
        for pattern, family in _FAMILIES:
            if pattern.search(name):
                return family
        return "system import libraries"
    return _library(f"{archive}.a({member})", ())


def lld_library_sizes(map_text, symbols_text):
    """{library: bytes} over the loaded output sections of an lld map, the
    archives told apart by lld's symbol map."""
    import bisect
    entries, archives = _symbol_members(symbols_text)
    addresses = [address for address, _, _ in entries]
    sizes = collections.Counter()
    last_archive = {}
    output_section = None
    for line in map_text.splitlines()[1:]:
        match = _LLD_LINE.match(line)
        if not match:
            continue
        rest = match.group(4)
        if not rest.startswith(" "):
            output_section = rest.split()[0]
            continue
        if output_section not in _LOADED:
            continue
        source = _LLD_INPUT.match(rest)
        if not source:
            continue
        address, size = int(match.group(1), 16), int(match.group(2), 16)
        path = source.group(1)
        if size == 0:
            continue
        if path.startswith("internal .obj file created from .res files"):
            sizes["resources"] += size
            continue
        if "/" in path:
            # A lone object file, by its path.
            sizes[_library(path, ("/deps-", "/.cache/"))] += size
            continue
        if path not in archives:
            # A member none of whose symbols was kept (its literals).
            sizes["members without a kept symbol"] += size
            continue
        candidates = archives[path]
        archive = next(iter(candidates)) if len(candidates) == 1 else None
        if archive is None:
            # Several archives have a member of this name: the symbols
            # inside this input section say whose it is.
            at = bisect.bisect_left(addresses, address)
            while at < len(entries) and entries[at][0] < address + size:
                if entries[at][2] == path and entries[at][1]:
                    archive = entries[at][1]
                    break
                at += 1
        if archive is None:
            # No symbol of its own (unwind entries, literals): the archive
            # this member name last resolved to.
            archive = last_archive.get(path, sorted(candidates)[0])
        last_archive[path] = archive
        sizes[_lld_library(archive, path)] += size
    return sizes


def library_sizes(map_text, symbols_text=None):
    """{library: bytes} over the loaded output sections of a GNU ld map, or
    of an lld map with its symbol map."""
    if map_text.startswith(_LLD_HEADER):
        if symbols_text is None:
            raise SystemExit("an lld map needs its symbol map (NAME.symbols.map)")
        return lld_library_sizes(map_text, symbols_text)
    deps_markers = ("/deps-", "/.cache/")
    sizes = collections.Counter()
    lines = map_text.splitlines()
    try:
        start = lines.index("Linker script and memory map")
    except ValueError:
        raise SystemExit("not a GNU ld map: no memory map")
    output_section = None
    pending_name = None
    for line in lines[start + 1:]:
        if line and not line[0].isspace():
            output_section = line.split()[0]
            pending_name = None
            continue
        if output_section not in _LOADED:
            continue
        match = _INPUT_LINE.match(line)
        if not match:
            stripped = line.strip()
            # A long input section name stands alone; its figures follow.
            pending_name = stripped if stripped.startswith(".") and \
                " " not in stripped else None
            continue
        name = match.group(1) or pending_name
        pending_name = None
        if name is None or name.startswith("*"):
            continue
        size = int(match.group(3), 16)
        path = match.group(4).strip()
        if size == 0 or path.startswith("0x"):
            continue
        sizes[_library(path, deps_markers)] += size
    return sizes


def _cmd_map(args):
    with open(args.map, encoding="utf-8", errors="replace") as f:
        text = f.read()
    symbols_text = None
    if text.startswith(_LLD_HEADER):
        symbols = args.symbols or re.sub(r"\.map$", "", args.map) + ".symbols.map"
        with open(symbols, encoding="utf-8", errors="replace") as f:
            symbols_text = f.read()
    sizes = library_sizes(text, symbols_text)
    total = sum(sizes.values())
    print(f"{'library':40} {'bytes':>10} {'share':>6}")
    for name, size in sizes.most_common(args.top):
        print(f"{name:40} {size:10,} {100.0 * size / total:5.1f}%")
    rest = total - sum(size for _, size in sizes.most_common(args.top))
    if rest:
        print(f"{'(the rest)':40} {rest:10,} {100.0 * rest / total:5.1f}%")
    print(f"{'total':40} {total:10,}")
    return 0


def read_budgets(path):
    budgets = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 2 or not fields[1].isdigit():
                raise SystemExit(f"{path}:{number}: expected NAME BYTES")
            budgets[fields[0]] = int(fields[1])
    return budgets


def check(budgets, files):
    """The failures, one line each; empty when every file is in budget."""
    failures = []
    for name, path in files:
        if name not in budgets:
            failures.append(f"{name}: no budget")
            continue
        if not os.path.isfile(path):
            failures.append(f"{name}: {path} does not exist")
            continue
        size = os.path.getsize(path)
        budget = budgets[name]
        verdict = "over budget" if size > budget else "within budget"
        print(f"{name}: {size:,} bytes ({size / 1e6:.2f} MB), budget "
              f"{budget:,} bytes ({budget / 1e6:.2f} MB): {verdict}")
        if size > budget:
            failures.append(f"{name}: {size:,} bytes is {size - budget:,} "
                            f"bytes over its budget of {budget:,} ({path})")
        failures.extend(f"{name}: {failure}"
                        for failure in debug_split_failures(path))
    return failures


def _pe_sections(data):
    """[(name, file offset, size)] of a PE image's sections."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise ValueError("not a PE image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    (count, _, symbols_at, symbols, optional_size,
     _) = struct.unpack_from("<HIIIHH", data, pe + 6)
    strings_at = symbols_at + 18 * symbols
    sections = []
    table = pe + 24 + optional_size
    for index in range(count):
        entry = table + 40 * index
        raw = data[entry:entry + 8].rstrip(b"\0")
        size, offset = struct.unpack_from("<II", data, entry + 16)
        if raw.startswith(b"/") and symbols_at:
            start = strings_at + int(raw[1:])
            raw = data[start:data.index(b"\0", start)]
        sections.append((raw.decode("ascii", "replace"), offset, size))
    return sections, symbols


def debug_split_failures(path):
    """Why the file at `path` does not ship its debug information apart."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        sections, symbols = _pe_sections(data)
    except (ValueError, struct.error) as error:
        return [f"{path}: {error}"]
    failures = []
    if symbols:
        failures.append(f"{path}: ships a symbol table of {symbols:,} entries")
    names = [name for name, _, _ in sections]
    debug = [name for name in names if name.startswith(".debug")]
    if debug:
        failures.append(f"{path}: ships debug sections {', '.join(debug)}")
    links = [(offset, size) for name, offset, size in sections
             if name == ".gnu_debuglink"]
    if not links:
        failures.append(f"{path}: names no debug file (.gnu_debuglink)")
        return failures
    offset, size = links[0]
    link = data[offset:offset + size]
    end = link.find(b"\0")
    name = link[:end].decode("utf-8", "replace")
    crc_at = (end + 4) & ~3
    (crc,) = struct.unpack_from("<I", link, crc_at)
    debug_path = os.path.join(os.path.dirname(path), name)
    if not os.path.isfile(debug_path):
        failures.append(f"{path}: its debug file {debug_path} does not exist")
    else:
        with open(debug_path, "rb") as f:
            actual = zlib.crc32(f.read())
        if actual != crc:
            failures.append(f"{path}: its debug file {debug_path} has CRC "
                            f"{actual:08x}, not {crc:08x}")
    return failures


def _cmd_check(args):
    files = []
    for item in args.files:
        name, sep, path = item.partition("=")
        if not sep:
            raise SystemExit(f"expected NAME=PATH, got {item!r}")
        files.append((name, path))
    failures = check(read_budgets(args.budgets), files)
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    map_parser = sub.add_parser("map")
    map_parser.add_argument("map")
    map_parser.add_argument("--top", type=int, default=15)
    map_parser.add_argument("--symbols",
                            help="lld's symbol map (default: NAME.symbols.map)")
    check_parser = sub.add_parser("check")
    check_parser.add_argument("--budgets", required=True)
    check_parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    return _cmd_map(args) if args.command == "map" else _cmd_check(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
