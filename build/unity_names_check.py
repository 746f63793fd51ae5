#!/usr/bin/env python3
"""The quick form of the unity batches' clash check, for every build.

A unity batch compiles the sources of a target one after another in one
translation unit, so what one of them declares file-locally (in an anonymous
namespace, `static`, or a namespace-scope constant) is seen by the sources
after it. Read from the batches the build has generated
(CMakeFiles/*/Unity/unity_*_cxx.cxx), this check lexes each source and
refuses a batch in which
  - two sources declare the same file-local name in the same namespace (in a
    batch a redefinition, or for a function an overload that either file's
    call could pick without a word from the compiler);
  - a source names, unqualified or through its namespace, a file-local name
    that an earlier source of the batch declares in that namespace or one
    enclosing it (the batch could take the earlier file's for it);
  - a source uses a macro that an earlier source defines and leaves defined.
It reads tokens, not meaning, so it also refuses a name that a batch would
in fact leave alone (a local variable of the same name, say): rename one of
the two, or keep the source out of batches with its reason
(build/cmake/unity_build.cmake). build/unity_clash_check.py is the full
check by meaning (libclang), for the cases this one cannot see: a header
that one source includes changing a call of another.

  build/unity_names_check.py BUILD_DIR [--targets TARGET...]

Exits 1 and names each clash if any batch of BUILD_DIR has one.
"""
import argparse
import os
import re
import sys

KEYWORDS = set('''alignas alignof asm auto bool break case catch char char8_t char16_t
char32_t class co_await co_return co_yield concept const consteval constexpr constinit
const_cast continue decltype default delete do double dynamic_cast else enum explicit
export extern false final float for friend goto if inline int long mutable namespace new
noexcept nullptr operator override private protected public register reinterpret_cast
requires return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while __attribute__ __declspec __stdcall __cdecl'''.split())
# Keywords after which a name followed by '(' is called.
CALL_AFTER = {'return', 'case', 'throw', 'co_return', 'co_await', 'co_yield', 'else', 'do',
              'sizeof', 'decltype', 'noexcept', 'new', 'delete'}
TOKEN = re.compile(r'''
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<str>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|[uUL])?'(?:\\.|[^'\\\n])*')
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>::|->|\.\.\.|[{}()\[\];,<>=.~!&|*+\-/%^?:#])
  | (?P<other>.)
''', re.S | re.X)


def logical_lines(text):
    """The text with continued lines joined, keeping line count for messages."""
    return text.replace('\\\r\n', '').replace('\\\n', '')


class Source:
    """What one source declares file-locally, the names it uses, and the
    macros it leaves defined."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding='utf-8', errors='replace') as f:
            text = logical_lines(f.read())
        self.locals = {}      # name -> set of namespace chains ('a::b')
        self.uses = {}        # name -> set of qualifiers ('' unqualified, 'a::b', '::')
        self.calls = {}       # the same for names called (followed by '(' or '<')
        self.macros = set()
        self.chains = {''}    # the namespaces the file opens
        code = []
        for line in text.split('\n'):
            stripped = line.lstrip()
            if stripped.startswith('#'):
                m = re.match(r'#\s*define\s+([A-Za-z_]\w*)', stripped)
                if m:
                    self.macros.add(m.group(1))
                m = re.match(r'#\s*undef\s+([A-Za-z_]\w*)', stripped)
                if m:
                    self.macros.discard(m.group(1))
                code.append('')
            else:
                code.append(line)
        self.tokens = [(m.lastgroup, m.group()) for m in TOKEN.finditer('\n'.join(code))
                       if m.lastgroup not in ('ws', 'comment')]
        self._scan()

    def _scan(self):
        toks = self.tokens
        stack = []     # ('ns', name or '') | ('block',)
        stmt = []
        i = 0
        while i < len(toks):
            kind, t = toks[i]
            if kind == 'id':
                self._use(i)
            at_ns_scope = all(f[0] == 'ns' for f in stack)
            if t == 'namespace' and at_ns_scope and not stmt:
                j = i + 1
                names = []
                while j < len(toks) and (toks[j][0] == 'id' or toks[j][1] == '::'):
                    if toks[j][0] == 'id' and toks[j][1] != 'inline':
                        names.append(toks[j][1])
                    j += 1
                if j < len(toks) and toks[j][1] == '{':
                    # ('ns', []) is an anonymous namespace.
                    stack.append(('ns', names))
                    self.chains.add(self.chain(stack))
                    i = j + 1
                    continue
                # Otherwise a namespace alias: namespace a = b::c;
            if t == '{':
                if at_ns_scope and stmt and stmt[0][1] == 'extern' and len(stmt) == 2 \
                        and stmt[1][0] == 'str':
                    stack.append(('ns', None))  # extern "C" {
                    stmt = []
                    i += 1
                    continue
                if at_ns_scope and stmt:
                    self._declare(stmt, stack, opens_body=True)
                stmt = []
                stack.append(('block',))
                depth = 1
                # Skip the body: nothing in it is declared at namespace scope.
                i += 1
                while i < len(toks) and depth:
                    if toks[i][0] == 'id':
                        self._use(i)
                    if toks[i][1] == '{':
                        depth += 1
                    elif toks[i][1] == '}':
                        depth -= 1
                    i += 1
                stack.pop()
                # A class or enum definition goes on to its declarators or ';'.
                if i < len(toks) and toks[i][1] == ';':
                    i += 1
                continue
            if t == '}':
                if stack:
                    stack.pop()
                stmt = []
                i += 1
                continue
            if t == ';':
                if at_ns_scope and stmt:
                    self._declare(stmt, stack, opens_body=False)
                stmt = []
                i += 1
                continue
            stmt.append(toks[i])
            i += 1

    @staticmethod
    def chain(stack):
        return '::'.join(n for f in stack if f[0] == 'ns' and f[1] for n in f[1])

    def _use(self, i):
        toks = self.tokens
        name = toks[i][1]
        if name in KEYWORDS:
            return
        prev = toks[i - 1][1] if i else ''
        if prev in ('.', '->'):
            return
        qual = ''
        if prev == '::':
            parts = []
            j = i - 1
            while j >= 1 and toks[j][1] == '::' and toks[j - 1][0] == 'id':
                parts.insert(0, toks[j - 1][1])
                j -= 2
            qual = '::'.join(parts) if parts else '::'
        after = toks[i + 1][1] if i + 1 < len(toks) else ''
        # After a type (`int Size(`, `std::vector<int> Read(`) the name is
        # declared, not called: a member or a variable of the same name.
        declared = (not qual and i and (toks[i - 1][0] == 'id' and prev not in CALL_AFTER
                                        or prev == '>'))
        if after in ('(', '<') and not declared:
            self.calls.setdefault(name, set()).add(qual)
        self.uses.setdefault(name, set()).add(qual)

    def _declare(self, stmt, stack, opens_body):
        toks = [t for t in stmt]
        # Leading template<...> and attributes.
        while toks and toks[0][1] == 'template':
            depth = 0
            j = 1
            while j < len(toks):
                if toks[j][1] == '<':
                    depth += 1
                elif toks[j][1] == '>':
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            toks = toks[j + 1:]
        words = [t for k, t in toks]
        if not words:
            return
        anonymous = any(f[0] == 'ns' and f[1] == [] for f in stack)
        head = words[:words.index('=')] if '=' in words else words
        constant = (('constexpr' in head or 'const' in head[:3]) and 'extern' not in words
                    and '(' not in head)
        if not (anonymous or words[0] == 'static' or constant):
            return
        name, kind = self._declared_name(toks, opens_body)
        # Only functions: two types or variables of one name in a batch are
        # a redefinition, which the compiler refuses itself, but two
        # functions are overloads.
        if name and kind == 'function' and name not in KEYWORDS:
            self.locals.setdefault(name, set()).add(self.chain(stack))

    @staticmethod
    def _declared_name(toks, opens_body):
        words = [t for k, t in toks]
        if words[0] == 'using':
            # An alias declares a name; a using-declaration only names again
            # what its namespace has, which two files may both do.
            if len(words) > 2 and words[2] == '=':
                return words[1], 'type'
            return None, None
        if words[0] == 'typedef':
            ids = [t for k, t in toks if k == 'id' and t not in KEYWORDS]
            return (ids[-1] if ids else None), 'type'
        if words[0] == 'friend' or words[0] == 'static_assert':
            return None, None
        for j, w in enumerate(words):
            if w in ('class', 'struct', 'union', 'enum'):
                rest = [t for t in words[j + 1:] if t not in ('class', 'struct')]
                ids = [t for t in rest if re.match(r'[A-Za-z_]\w*$', t) and t not in KEYWORDS
                       and t != 'final']
                if ids and (len(rest) < 2 or rest[1] in (':', '{', ';', 'final') or rest[0] == ids[0]):
                    return ids[0], 'type'
                break
        depth = 0
        for j, (k, w) in enumerate(toks):
            if w == 'operator':
                return 'operator' + ''.join(x for _, x in toks[j + 1:j + 3] if x != '('), 'function'
            if w == '<':
                depth += 1
            elif w == '>':
                depth = max(0, depth - 1)
            if depth:
                continue
            if w in ('(', '=', '[', ',', '{') or j == len(toks) - 1:
                at = j - 1 if w in ('(', '=', '[', ',', '{') else j
                if at < 0:
                    return None, None
                kind, name = toks[at]
                if kind != 'id' or name in KEYWORDS:
                    return None, None
                if at >= 1 and toks[at - 1][1] == '::':
                    return None, None  # a qualified name defines what a header declared
                if w == '(' and re.match(r'[A-Z][A-Z0-9_]+$', name):
                    return None, None  # a macro that declares
                return name, 'function' if w == '(' else 'variable'
        return None, None


def batches(build_dir, targets=None):
    """The batches that build.ninja compiles (a directory may keep those of
    an earlier batch size), each with its sources in order; only those of
    the given targets if any."""
    with open(os.path.join(build_dir, 'build.ninja')) as f:
        ninja = f.read()
    units = sorted(set(re.findall(
        r'^build [^:\n]*/CMakeFiles/([^/\n]+)\.dir/Unity/unity_\d+_cxx\.cxx\.obj: \S+ (\S+)',
        ninja, re.M)))
    for target, unity in units:
        if targets and target not in targets:
            continue
        if not os.path.isabs(unity):
            unity = os.path.join(build_dir, unity)
        with open(unity) as f:
            sources = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
        if len(sources) > 1:
            yield unity, sources


def clashes(sources, read):
    out = []
    files = [read(p) for p in sources]
    for j, later in enumerate(files):
        for earlier in files[:j]:
            for name, chains in earlier.locals.items():
                if name in later.locals:
                    same = chains & later.locals[name]
                    if same:
                        out.append('%s and %s both declare %s in %s' % (
                            earlier.path, later.path, name, sorted(same)[0] or 'the global namespace'))
                    continue
                qualifiers = later.calls.get(name)
                if not qualifiers:
                    continue
                for chain in chains:
                    seen = any(q == '' and any(c == chain or c.startswith(chain + '::') or not chain
                                               for c in later.chains)
                               or q == chain or q.endswith('::' + chain) or (q == '::' and not chain)
                               for q in qualifiers)
                    if seen:
                        out.append('%s names %s, which %s declares in %s' % (
                            later.path, name, earlier.path, chain or 'the global namespace'))
                        break
            for macro in earlier.macros:
                if macro in later.uses:
                    out.append('%s uses %s, a macro %s defines' % (later.path, macro, earlier.path))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('build_dir')
    ap.add_argument('--targets', nargs='*', help='check only these targets\' batches')
    opt = ap.parse_args()
    cache = {}

    def read(path):
        if path not in cache:
            cache[path] = Source(path)
        return cache[path]

    found = 0
    count = 0
    for unity, sources in batches(opt.build_dir, set(opt.targets or ())):
        count += 1
        for line in clashes(sources, read):
            found += 1
            print('%s: %s' % (os.path.relpath(unity, opt.build_dir), line))
    print('unity_names_check: %d batches, %d sources, %d clashes' % (count, len(cache), found))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
