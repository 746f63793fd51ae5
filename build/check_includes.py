#!/usr/bin/env python3
"""Holds every #include of the tree to the one-way dependency rules.

Three rules:

1. Layers of subsystems (build/include_layers.txt): a file may include
   headers of its own subsystem and of subsystems on lower lines, never of a
   higher one; subsystems on one line stay apart unless an "allow" line joins
   them. Every C++ file of the tree is held to this, tests included.

2. Units of the foundation: a file owned by a unit under a precise root
   ("precise" lines of the layers file, e.g. base/) may include a header of
   another unit only when its own unit links that unit, directly or through
   the units it links. The units, their sources and their links come from
   the build itself (the unit graph that CMake writes, see
   build/cmake/unit_graph.cmake); their links must form no cycle. Headers
   under a precise root that no unit lists are test support, which only
   tests may include.

3. GoogleTest: a file that uses it (TEST, EXPECT_..., ASSERT_...,
   testing::) includes gtest/gtest.h or gmock/gmock.h, itself or through a
   header of the tree that does. The test programs compile with GoogleTest
   as a precompiled header, which every source of theirs sees first; this
   rule keeps them compiling without it.

Usage: check_includes.py --root SRC --graph BUILD/unit_graph.txt
Exit status 0 when every include keeps the rules, 1 with one line per
breach otherwise.
"""

import argparse
import collections
import fnmatch
import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
GTEST_INCLUDE_RE = re.compile(r'^\s*#\s*include\s+[<"](?:gtest|gmock)/')
GTEST_USE_RE = re.compile(
    r'^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(|'
    r'\b(?:EXPECT|ASSERT)_[A-Z_]+\s*\(|\btesting::[A-Z]', re.M)
CXX_SUFFIXES = ('.h', '.hpp', '.cc', '.cpp', '.c', '.inc')
# Folders that hold no product code.
SKIPPED_TOP = {'out', 'build', 'scripts', 'docs', '.git', '.ci'}


class Layers:
    """The subsystem layers: which subsystem a path is in, and whether one
    subsystem may include another."""

    def __init__(self, text):
        self.patterns = []  # (pattern, layer index)
        self.allowed = set()  # (from subsystem, to subsystem)
        self.precise = []
        layer = 0
        for number, raw in enumerate(text.splitlines(), 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] == 'allow':
                if len(words) != 4 or words[2] != '->':
                    raise ValueError(f'line {number}: expected "allow A -> B"')
                self.allowed.add((words[1], words[3]))
                continue
            if words[0] == 'precise':
                self.precise.extend(w.rstrip('/') for w in words[1:])
                continue
            for word in words:
                self.patterns.append((word.rstrip('/'), layer))
            layer += 1

    def subsystem(self, path):
        """(subsystem, layer) of a repository path, or None when no layer
        names it. The longest match wins; "x/*" makes each folder of x a
        subsystem of its own."""
        best = None
        parts = path.split('/')
        for pattern, layer in self.patterns:
            depth = pattern.count('/') + 1
            if len(parts) <= depth:
                continue
            prefix = '/'.join(parts[:depth])
            if not fnmatch.fnmatchcase(prefix, pattern):
                continue
            if best is None or depth > best[2] or (
                    depth == best[2] and '*' not in pattern):
                best = (prefix, layer, depth)
        return None if best is None else best[:2]

    def may_include(self, source, target):
        if source[0] == target[0]:
            return True
        if (source[0], target[0]) in self.allowed:
            return True
        return target[1] < source[1]


class UnitGraph:
    """Targets of the build, the files each lists and the targets each
    links."""

    def __init__(self, text):
        self.kind = {}
        self.folder = {}
        self.links = collections.defaultdict(set)
        self.owner = collections.defaultdict(set)  # path -> targets
        for raw in text.splitlines():
            words = raw.split()
            if not words:
                continue
            if words[0] == 'target':
                self.kind[words[1]] = words[2]
                self.folder[words[1]] = words[3]
            elif words[0] == 'source':
                self.owner[words[2]].add(words[1])
            elif words[0] == 'link':
                self.links[words[1]].add(words[2])
        self._closure = {}

    def is_library(self, target):
        return self.kind.get(target, '').endswith('LIBRARY')

    def closure(self, target):
        """Every target that `target` links, directly or not."""
        if target not in self._closure:
            seen = set()
            stack = list(self.links[target])
            while stack:
                t = stack.pop()
                if t not in seen:
                    seen.add(t)
                    stack.extend(self.links[t])
            self._closure[target] = seen
        return self._closure[target]

    def library_owners(self, path):
        owners = {t for t in self.owner.get(path, ()) if self.is_library(t)}
        if owners or not path.endswith(('.h', '.hpp', '.inc')):
            return owners
        # A header its unit does not list goes with the source of its name.
        stem = path.rsplit('.', 1)[0]
        for suffix in ('.cc', '_win.cc', '.cpp', '.c'):
            owners = {t for t in self.owner.get(stem + suffix, ())
                      if self.is_library(t)}
            if owners:
                return owners
        return set()

    def cycles(self, targets):
        """Cycles among the links of `targets`, each as a list."""
        found = []
        state = {}

        def visit(t, path):
            state[t] = 1
            path.append(t)
            for d in sorted(self.links[t]):
                if d not in targets:
                    continue
                if state.get(d) == 1:
                    found.append(path[path.index(d):] + [d])
                elif d not in state:
                    visit(d, path)
            path.pop()
            state[t] = 2

        for t in sorted(targets):
            if t not in state:
                visit(t, [])
        return found


def source_files(root):
    for top in sorted(os.listdir(root)):
        if top in SKIPPED_TOP or top.startswith('.'):
            continue
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(CXX_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def resolve(root, includer, name):
    """The repository path an include names: from the root, else beside the
    including file. Paths that exist in neither place (generated headers,
    third-party libraries) keep their root-relative form."""
    if os.path.exists(os.path.join(root, name)):
        return os.path.normpath(name)
    beside = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if os.path.exists(os.path.join(root, beside)):
        return beside
    return os.path.normpath(name)


class GoogleTestIncludes:
    """Whether a file of the tree includes GoogleTest, itself or through
    the headers of the tree it includes."""

    def __init__(self, root):
        self.root = root
        self.known = {}

    def includes(self, path, lines):
        if path in self.known:
            return self.known[path]
        self.known[path] = False  # an include cycle adds nothing
        found = False
        for line in lines:
            if GTEST_INCLUDE_RE.match(line):
                found = True
                break
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(self.root, path, m.group(1))
            full = os.path.join(self.root, target)
            if target != path and os.path.isfile(full):
                with open(full, encoding='utf-8', errors='replace') as f:
                    if self.includes(target, f.readlines()):
                        found = True
                        break
        self.known[path] = found
        return found


def uses_gtest(lines):
    """Whether code (not comments) of the file uses GoogleTest."""
    code = []
    for line in lines:
        stripped = line.lstrip()
        if stripped.startswith(('//', '*', '/*')):
            continue
        code.append(line.split('//', 1)[0])
    return GTEST_USE_RE.search('\n'.join(code)) is not None


def check(root, layers, graph):
    errors = []
    precise_units = {
        t for t in graph.kind if graph.is_library(t) and any(
            graph.folder[t] == p or graph.folder[t].startswith(p + '/')
            for p in layers.precise)
    }
    for cycle in graph.cycles(precise_units):
        errors.append('units link in a cycle: ' + ' -> '.join(cycle))

    gtest = GoogleTestIncludes(root)
    for path in source_files(root):
        own = layers.subsystem(path)
        if own is None:
            errors.append(f'{path}: in no layer; place its folder in '
                          'build/include_layers.txt')
            continue
        owners = graph.library_owners(path) & precise_units
        with open(os.path.join(root, path), encoding='utf-8',
                  errors='replace') as f:
            lines = f.readlines()
        if uses_gtest(lines) and not gtest.includes(path, lines):
            errors.append(f'{path}: uses GoogleTest but does not include '
                          'gtest/gtest.h or gmock/gmock.h')
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(root, path, m.group(1))
            where = f'{path}:{number}: includes "{m.group(1)}"'
            theirs = layers.subsystem(target)
            if theirs is None:
                continue  # a third-party or system header
            if not layers.may_include(own, theirs):
                errors.append(f'{where}: {own[0]} may not include '
                              f'{theirs[0]} (build/include_layers.txt)')
                continue
            if not owners or not any(
                    target == p or target.startswith(p + '/')
                    for p in layers.precise):
                continue
            target_owners = graph.library_owners(target)
            if not target_owners:
                if os.path.exists(os.path.join(root, target)):
                    errors.append(f'{where}: a header no unit lists (test '
                                  'support, or missing from its unit)')
                continue
            for unit in owners:
                if unit in target_owners:
                    continue
                reachable = graph.closure(unit) | {unit}
                if not target_owners & reachable:
                    errors.append(
                        f'{where}: unit {unit} does not depend on '
                        f'{" or ".join(sorted(target_owners))}')
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', required=True)
    parser.add_argument('--graph', required=True)
    parser.add_argument('--layers')
    args = parser.parse_args()
    layers_path = args.layers or os.path.join(args.root, 'build',
                                              'include_layers.txt')
    with open(layers_path, encoding='utf-8') as f:
        layers = Layers(f.read())
    with open(args.graph, encoding='utf-8') as f:
        graph = UnitGraph(f.read())
    errors = check(os.path.abspath(args.root), layers, graph)
    for e in errors:
        print(e)
    if errors:
        print(f'{len(errors)} include(s) break the dependency rules',
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
