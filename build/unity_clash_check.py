#!/usr/bin/python3
"""Checks that unity batches change no name a source refers to.

In a unity batch the sources of a target follow one another in one
translation unit, so what one of them declares at namespace scope (its
anonymous namespace included) and the headers it includes are seen by those
after it: a helper of the same name is a redefinition, and a function of the
same name with other parameters is an overload that another source's call
could pick without a word from the compiler. This check parses, with
libclang at the target's own flags, every source of each batch on its own
and the batch as one translation unit, and compares for every reference in
every source the declaration it names (its USR, which tells one file's
anonymous namespace from another's); it reports every reference that names
something else in the batch, and every error the batch has that its sources
alone have not.

  build/unity_clash_check.py BUILD_DIR --shipped [--batch-size N] [TARGET...]
  build/unity_clash_check.py BUILD_DIR --tests [TARGET...]

BUILD_DIR is a configured test configuration with its generated sources
built (the mojom, protobuf and IDL headers: build it once). --shipped checks
the shipped targets' batches at --batch-size (default: the configured
ZEMBLA_UNITY_BATCH_SIZE; 0 puts all of a target's batchable sources into one
translation unit, which holds for any batch size). --tests checks each test
program's batchable sources as one translation unit (so any batch size).
--exclude SOURCE leaves a source out, to try a list. Without TARGET, all
targets of the kind. Exits 1 if a batch changes a reference or fails.

A developer's tool, not a build dependency: Debian's python3-clang-14 and
libclang1-14 (apt-get install python3-clang-14).
"""
import argparse
import collections
import glob
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import clang.cindex as ci

LIBCLANG = '/usr/lib/llvm-14/lib/libclang-14.so.1'
RESOURCE_DIR = '/usr/lib/llvm-14/lib/clang/14.0.6'
GCC_DIR = '/usr/lib/gcc/x86_64-w64-mingw32/12-posix'
SYSTEM = [
    '-resource-dir', RESOURCE_DIR, '-nostdinc++',
    '-isystem', GCC_DIR + '/include/c++',
    '-isystem', GCC_DIR + '/include/c++/x86_64-w64-mingw32',
    '-isystem', GCC_DIR + '/include/c++/backward',
    '-isystem', '/usr/x86_64-w64-mingw32/include',
]
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..'))
# References that a batch changes without changing what they mean: a Windows
# typedef that a generated IDL header declares again names the same type
# under another USR.
SAME_TYPE_AGAIN = {'ULONG_PTR', 'LONG_PTR', 'UINT_PTR', 'INT_PTR', 'DWORD_PTR'}
# And <wingdi.h> defines ERROR as 0: where another file of the batch brought
# it in, LOG(ERROR) names LOGGING_0, which base/logging.h makes LOGGING_ERROR.
SAME_ENTITY = {'LOGGING_0': 'LOGGING_ERROR',
               'c:logging.h@N@logging@LOGGING_0': 'c:logging.h@N@logging@LOGGING_ERROR'}


def cmake_list(name):
    text = open(os.path.join(ROOT, 'build/cmake/unity_build.cmake')).read()
    m = re.search(r'^set\(' + name + r'\n(.*?)^\)', text, re.S | re.M)
    if not m:
        sys.exit('unity_clash_check: no list %s in build/cmake/unity_build.cmake' % name)
    return [l.strip() for l in m.group(1).splitlines()
            if l.strip() and not l.strip().startswith('#')]


def cache_value(build_dir, name):
    for line in open(os.path.join(build_dir, 'CMakeCache.txt')):
        if line.startswith(name + ':'):
            return line.split('=', 1)[1].strip()
    return None


def load_targets(build_dir):
    api = os.path.join(build_dir, '.cmake/api/v1')
    query = os.path.join(api, 'query/codemodel-v2')
    if not os.path.exists(query):
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, 'w').close()
        subprocess.run(['cmake', build_dir], check=True, stdout=subprocess.DEVNULL)
    reply = os.path.join(api, 'reply')
    index = json.load(open(sorted(glob.glob(os.path.join(reply, 'index-*.json')))[-1]))
    model = [o for o in index['objects'] if o['kind'] == 'codemodel'][0]
    config = json.load(open(os.path.join(reply, model['jsonFile'])))['configurations'][0]
    return {t['name']: json.load(open(os.path.join(reply, t['jsonFile'])))
            for t in config['targets']}


def is_test_program(target):
    # Test programs link zembla_test_main (GoogleTest's main and the
    # precompiled header their batches use).
    return target.get('type') == 'EXECUTABLE' and any(
        d['id'].startswith('zembla_test_main::') for d in target.get('dependencies', []))


def has_batches(target):
    return any('/Unity/unity_' in s['path'] for s in target['sources'])


def clang_args(build_dir, group):
    args = ['-x', 'c++', '--target=x86_64-w64-mingw32', '-std=c++20', '-fsyntax-only'] + SYSTEM
    for d in group.get('defines', []):
        args.append('-D' + d['define'])
    for inc in group.get('includes', []):
        args += (['-isystem'] if inc.get('isSystem') else ['-I']) + [inc['path']]
    return args + ['-Wno-everything', '-ferror-limit=0']


def fragments(group):
    return ' '.join(f['fragment'] for f in group.get('compileCommandFragments', []))


def batchable(target, excluded):
    """The target's C++ sources that can join a batch, in its order, and the
    flags of its batches."""
    groups = target.get('compileGroups', [])
    main = None
    for s in target['sources']:
        if '/Unity/unity_' in s['path'] and s.get('compileGroupIndex') is not None \
                and s['path'].endswith('_cxx.cxx'):
            main = s['compileGroupIndex']
            break
    if main is None:
        cxx = [i for i, g in enumerate(groups) if g['language'] == 'CXX']
        if not cxx:
            return [], None
        main = max(cxx, key=lambda i: len(groups[i]['sourceIndexes']))
    frag = fragments(groups[main])
    out = []
    for s in target['sources']:
        p = s['path']
        if not p.endswith('.cc') or s.get('isGenerated') or os.path.isabs(p):
            continue
        g = s.get('compileGroupIndex')
        if g is not None and g != main and fragments(groups[g]) != frag:
            continue
        if p in excluded:
            continue
        out.append(p)
    return out, groups[main]


def references(tu, files):
    """{(file, line, column, kind, spelling): USR or declaration place} for
    every reference in the given main files."""
    want = set(files)
    out = {}

    def walk(cursor):
        for child in cursor.get_children():
            f = child.location.file
            if f is None:
                continue
            name = os.path.relpath(f.name, ROOT)
            if name not in want:
                continue
            ref = child.referenced
            if ref is not None and ref != child:
                key = (name, child.location.line, child.location.column,
                       child.kind.name, SAME_ENTITY.get(child.spelling, child.spelling))
                usr = ref.get_usr()
                if usr:
                    out[key] = SAME_ENTITY.get(usr, usr)
                else:
                    loc = ref.location
                    out[key] = (os.path.relpath(loc.file.name, ROOT) if loc.file else '',
                                loc.line, ref.kind.name)
            walk(child)

    for top in tu.cursor.get_children():
        f = top.location.file
        if f is not None and os.path.relpath(f.name, ROOT) in want:
            walk(top)
    return out


def errors(tu):
    return {(os.path.relpath(d.location.file.name, ROOT) if d.location.file else '',
             d.location.line, d.spelling)
            for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error}


def parse(path, args):
    ci.Config.loaded or ci.Config.set_library_file(LIBCLANG)
    return ci.Index.create().parse(path, args=args)


def parse_alone(job):
    source, args = job
    tu = parse(os.path.join(ROOT, source), args)
    return source, references(tu, [source]), errors(tu)


def parse_batch(job):
    key, sources, args, scratch = job
    path = os.path.join(scratch, 'batch_%s.cc' % re.sub(r'[^A-Za-z0-9_]', '_', key))
    with open(path, 'w') as f:
        f.write(''.join('#include "%s"\n' % os.path.join(ROOT, s) for s in sources))
    tu = parse(path, args)
    return key, references(tu, sources), errors(tu)


def harmless(change):
    (_, _, _, kind, spelling), _, _ = change
    return kind == 'TYPE_REF' and spelling in SAME_TYPE_AGAIN


def lookup_set(change):
    """A name a template leaves to its instantiation (an operator or call on
    a dependent operand): the batch only adds candidates of other headers to
    the set that unqualified lookup found where the template is defined.
    Reported apart, to be read: with operands of built-in type (the cases met
    so far) no declared operator can be chosen."""
    _, alone, batch = change
    return all(v is None or (isinstance(v, tuple) and v[2] == 'OVERLOADED_DECL_REF')
               for v in (alone, batch))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('build_dir')
    kind = ap.add_mutually_exclusive_group(required=True)
    kind.add_argument('--shipped', action='store_true')
    kind.add_argument('--tests', action='store_true')
    ap.add_argument('--batch-size', help='sources per batch, or several: 16,0')
    ap.add_argument('--exclude', action='append', default=[],
                    help='leave this source out of the batches too (repeatable)')
    ap.add_argument('-j', '--jobs', type=int, default=4)
    ap.add_argument('targets', nargs='*')
    opt = ap.parse_intermixed_args()
    ci.Config.set_library_file(LIBCLANG)
    build_dir = os.path.abspath(opt.build_dir)
    targets = load_targets(build_dir)

    if opt.shipped:
        excluded = set(cmake_list('ZEMBLA_UNITY_EXCLUDED_SOURCES'))
        sizes = [int(n) for n in (opt.batch_size or cache_value(
            build_dir, 'ZEMBLA_UNITY_BATCH_SIZE') or '8').split(',')]
        # The shipped targets are the batched ones that are no test program
        # (zembla_use_unity_builds batches only what ships).
        shipped = {n for n, t in targets.items() if has_batches(t) and not is_test_program(t)}
        names = opt.targets or sorted(shipped)
    else:
        excluded = set(cmake_list('ZEMBLA_TEST_UNITY_EXCLUDED_SOURCES'))
        sizes = [0]
        names = opt.targets or sorted(
            n for n, t in targets.items() if has_batches(t) and is_test_program(t))
    excluded |= set(opt.exclude)

    scratch = os.path.join(build_dir, 'unity_clash_check')
    os.makedirs(scratch, exist_ok=True)
    batches = []  # (key, target, sources, args)
    alone = {}    # (source, args) -> None
    for name in names:
        if name not in targets:
            sys.exit('unity_clash_check: no target %s' % name)
        sources, group = batchable(targets[name], excluded)
        if len(sources) < 2:
            continue
        args = clang_args(build_dir, group)
        for size in sizes:
            chunk = size if size > 0 else len(sources)
            for i in range(0, len(sources), chunk):
                part = sources[i:i + chunk]
                if len(part) > 1:
                    key = '%s/%s' % (name, 'all' if size <= 0 else '%d_of_%d' % (i // chunk, size))
                    batches.append((key, name, part, args))
                    for s in part:
                        alone[(s, tuple(args))] = None

    failed = False
    with ProcessPoolExecutor(opt.jobs) as ex:
        fb = [ex.submit(parse_batch, (k, s, a, scratch)) for k, _, s, a in batches]
        fa = {key: ex.submit(parse_alone, (key[0], list(key[1]))) for key in alone}
        for (key, name, part, args), future in zip(batches, fb):
            _, brefs, berrs = future.result()
            results = {s: fa[(s, tuple(args))].result() for s in part}
            aerrs = set().union(*(r[2] for r in results.values()))
            changed = collections.defaultdict(list)
            notes = []
            for s in part:
                arefs = results[s][1]
                for k, v in arefs.items():
                    if brefs.get(k) != v:
                        changed[s].append((k, v, brefs.get(k)))
                for k, v in brefs.items():
                    if k[0] == s and k not in arefs:
                        changed[s].append((k, None, v))
                changed[s] = [c for c in changed[s] if not harmless(c)]
                notes += [(s, c) for c in changed[s] if lookup_set(c)]
                changed[s] = [c for c in changed[s] if not lookup_set(c)]
                if not changed[s]:
                    del changed[s]
            new_errors = berrs - aerrs
            verdict = 'clean' if not changed and not new_errors else 'CLASH'
            failed |= verdict != 'clean'
            print('%s: %s (%d sources)' % (key, verdict, len(part)))
            for s, l in changed.items():
                print('  %s: %d references name something else' % (s, len(l)))
                for (f, line, col, kind, spelling), v, bv in l[:8]:
                    print('    %s:%d:%d %s %s: alone %s, in the batch %s' % (
                        f, line, col, kind, spelling, v, bv))
            for f, line, text in sorted(new_errors)[:12]:
                print('  error in the batch only: %s:%d: %s' % (f, line, text))
            for s, ((f, line, col, kind, spelling), _, _) in notes:
                print('  note: %s:%d:%d: a dependent name%s sees more candidates in the batch' % (
                    f, line, col, ' ' + spelling if spelling else ''))
            sys.stdout.flush()
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
