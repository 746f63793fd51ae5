#!/usr/bin/env python3
"""Checks that a program's string table holds the messages its code uses.

  linked_messages.py --map PROGRAM.map --build-dir DIR --source-dir DIR
                     --message-ids message_ids.h --messages NAME,...

A program that carries only some messages (--messages, the names of
message_ids.h) must carry every message that the code linked into it can
load. The code that can is found from the sources: a source uses a message
by its name (kMsg... of message_ids.h, which it or a header it includes
includes), and only the string loader itself (l10n_util.cc) calls
LoadString. The linker map of the program (lld's map, with lld's symbol map
NAME.symbols.map beside it to tell the archives apart) says which of those
sources' objects put code into the program. Fails (exit 1, each problem
listed) when linked code uses a message the table lacks, when the table
names a message that no linked code uses, when a linked source other than
the string loader calls LoadString, and when no linked code loads strings
at all (the map, or the tree's layout, is not what this check reads).
"""

import argparse
import bisect
import collections
import os
import re
import sys

MESSAGE_IDS_HEADER = 'brisel/updater/win/ui/message_ids.h'
STRING_LOADER = 'brisel/updater/win/ui/l10n_util.cc'
SOURCE_SUFFIXES = ('.cc', '.cxx', '.cpp', '.c')
SCANNED_SUFFIXES = SOURCE_SUFFIXES + ('.h', '.inc')
SKIPPED_DIRS = {'.git', 'out'}

_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
_LOAD_STRING = re.compile(r'\bLoadString[AW]?\s*\(')
_NAME = re.compile(r'\bkMsg\w+\b')
_MESSAGE_ID = re.compile(r'^inline constexpr uint32_t (kMsg\w+) = (\d+);$',
                         re.MULTILINE)
# The maps are read as the size report reads them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                *[os.pardir] * 5, 'build'))
import deliverable_sizes  # noqa: E402


def message_names(header_path):
    with open(header_path, encoding='utf-8') as f:
        return {name for name, _ in _MESSAGE_ID.findall(f.read())}


def linked_code(map_text, symbols_text):
    """What put code into the program: ({object path}, {member: {archive}})
    for the lone objects (by their path in the build directory) and the
    archive members (by name, with the archives, without "lib" and ".a",
    whose symbols of a member of that name lie in its code; every archive
    with a member of that name in the symbol map when none does, and no
    archive when the symbol map has none)."""
    # The report names the tree's crypto archive apart from BoringSSL's;
    # both are the archive of a target "crypto" here.
    entries = [(address, archive and re.sub(r'^lib|\s*\(tree\)$', '',
                                            archive), member)
               for address, archive, member in
               deliverable_sizes._symbol_members(symbols_text)[0]]
    addresses = [address for address, _, _ in entries]
    any_archive = collections.defaultdict(set)
    for _, archive, member in entries:
        if archive:
            any_archive[member].add(archive)
    objects = set()
    members = collections.defaultdict(set)
    output_section = None
    for line in map_text.splitlines()[1:]:
        match = deliverable_sizes._LLD_LINE.match(line)
        if not match:
            continue
        rest = match.group(4)
        if not rest.startswith(' '):
            output_section = rest.split()[0]
            continue
        source = deliverable_sizes._LLD_INPUT.match(rest)
        address, size = int(match.group(1), 16), int(match.group(2), 16)
        if not source or output_section != '.text' or size == 0:
            continue
        path = source.group(1)
        if '/' in path:
            objects.add(path)
            continue
        at = bisect.bisect_left(addresses, address)
        found = set()
        while at < len(entries) and entries[at][0] < address + size:
            if entries[at][2] == path and entries[at][1]:
                found.add(entries[at][1])
            at += 1
        members[path] |= found or any_archive.get(path, set())
    return objects, dict(members)


def scan_tree(source_dir):
    """{relative path: text} of the tree's sources and headers."""
    files = {}
    for root, dirs, names in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs
                         if d not in SKIPPED_DIRS and not d.startswith('.'))
        for name in names:
            if name.endswith(SCANNED_SUFFIXES):
                path = os.path.join(root, name)
                rel = os.path.relpath(path, source_dir).replace(os.sep, '/')
                try:
                    with open(path, encoding='utf-8', errors='replace') as f:
                        files[rel] = f.read()
                except OSError:
                    continue
    return files


def string_users(files, names):
    """{source: (names it uses, whether it calls LoadString)} for every
    source that can load a string: one that includes the message ids (or a
    header that does) or calls LoadString; a header's names count for each
    source that includes it."""
    includes = {path: set(_INCLUDE.findall(text))
                for path, text in files.items()}
    reaches = {MESSAGE_IDS_HEADER}
    changed = True
    while changed:
        changed = False
        for path, included in includes.items():
            if path not in reaches and included & reaches:
                reaches.add(path)
                changed = True

    def used(path, seen):
        if path in seen or path not in files:
            return set()
        seen.add(path)
        found = set(_NAME.findall(files[path])) & names
        for included in includes[path]:
            if included in reaches and included != MESSAGE_IDS_HEADER:
                found |= used(included, seen)
        return found

    users = {}
    for path, text in files.items():
        if not path.endswith(SOURCE_SUFFIXES):
            continue
        loads = bool(_LOAD_STRING.search(text))
        if path in reaches or loads:
            users[path] = (used(path, set()), loads)
    return users


def object_candidates(source, build_dir):
    """The objects CMake compiles `source` into: (target, path relative to
    the build directory) for each X/CMakeFiles/TARGET.dir/REST.obj whose
    X/REST is the source."""
    found = []
    parts = source.split('/')
    for cut in range(len(parts) - 1, -1, -1):
        folder = '/'.join(parts[:cut])
        rest = '/'.join(parts[cut:])
        cmake_files = os.path.join(build_dir, folder, 'CMakeFiles')
        if not os.path.isdir(cmake_files):
            continue
        for entry in sorted(os.listdir(cmake_files)):
            if not entry.endswith('.dir'):
                continue
            obj = os.path.join(cmake_files, entry, rest + '.obj')
            if os.path.isfile(obj):
                found.append((entry[:-len('.dir')],
                              os.path.relpath(obj, build_dir).replace(
                                  os.sep, '/')))
    return found


def is_linked(source, build_dir, objects, members):
    candidates = object_candidates(source, build_dir)
    for target, path in candidates:
        if path in objects:
            return True
    member = os.path.basename(source) + '.obj'
    if member not in members:
        return False
    archives = members[member]
    if not candidates or not archives:
        # Not told apart from a namesake: counted, to be safe.
        return True
    return any(target in archives for target, _ in candidates)


def check(map_path, build_dir, source_dir, message_ids, messages):
    problems = []
    names = message_names(message_ids)
    for name in messages:
        if name not in names:
            problems.append(f'{name}: not a message of {message_ids}')
    symbols_path = re.sub(r'\.map$', '', map_path) + '.symbols.map'
    with open(map_path, encoding='utf-8', errors='replace') as f:
        map_text = f.read()
    with open(symbols_path, encoding='utf-8', errors='replace') as f:
        symbols_text = f.read()
    objects, members = linked_code(map_text, symbols_text)
    users = string_users(scan_tree(source_dir), names)
    used = collections.defaultdict(list)
    linked_users = 0
    for source, (source_names, loads) in sorted(users.items()):
        if not is_linked(source, build_dir, objects, members):
            continue
        linked_users += 1
        if loads and source != STRING_LOADER:
            problems.append(f'{source}: calls LoadString itself, by ids this '
                            'check cannot see')
        for name in source_names:
            used[name].append(source)
    if not linked_users:
        problems.append(f'{map_path}: no linked code loads strings; the map '
                        'or the tree is not laid out as this check reads it')
    for name in sorted(used):
        if name not in messages:
            problems.append(f'{name}: used by {", ".join(used[name])}, '
                            'not in the table')
    for name in messages:
        if name in names and name not in used:
            problems.append(f'{name}: in the table, used by no linked code')
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--map', required=True)
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--message-ids', required=True)
    parser.add_argument('--messages', required=True)
    args = parser.parse_args()
    messages = [name for name in args.messages.split(',') if name]
    problems = check(args.map, args.build_dir, args.source_dir,
                     args.message_ids, messages)
    for problem in problems:
        print(f'linked_messages: {problem}', file=sys.stderr)
    if not problems:
        print(f'linked_messages: the table holds the {len(messages)} '
              'messages the linked code uses')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
