#!/usr/bin/env python3
"""Tests of unity_names_check.py on small batches made for each case."""

import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unity_names_check  # noqa: E402


class UnityNamesCheckTest(unittest.TestCase):

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def batch(self, *sources):
        """The clashes of one batch of the given sources, in order."""
        paths = []
        for i, text in enumerate(sources):
            path = os.path.join(self.root, 's%d.cc' % i)
            with open(path, 'w') as f:
                f.write(textwrap.dedent(text))
            paths.append(path)
        return unity_names_check.clashes(paths, unity_names_check.Source)

    def test_two_file_local_functions_of_one_name_clash(self):
        # The batch's other call would pick the closer overload.
        for first in ('namespace base {\nnamespace {\nint Get(int x) { return x; }\n}\n}\n',
                      'namespace base {\nstatic int Get(int x) { return x; }\n}\n'):
            found = self.batch(first, '''
                namespace base {
                namespace {
                long Get(long x) { return x + 1; }
                }  // namespace
                long Twice(long x) { return Get(x) * 2; }
                }  // namespace base
                ''')
            self.assertEqual(len(found), 1, found)
            self.assertIn('both declare Get in base', found[0])

    def test_a_call_an_earlier_file_local_could_take(self):
        found = self.batch('''
            namespace base {
            namespace {
            int Parse(const char* text) { return 0; }
            }  // namespace
            }  // namespace base
            ''', '''
            #include "base/parse.h"
            namespace base::internal {
            int Read(const char* text) { return Parse(text) + base::Parse(text); }
            }  // namespace base::internal
            ''')
        self.assertEqual(len(found), 1, found)
        self.assertIn('names Parse, which', found[0])

    def test_a_macro_an_earlier_file_leaves_defined(self):
        found = self.batch('#define LIMIT 4\nint a = LIMIT;\n', 'int b = LIMIT;\n')
        self.assertEqual(len(found), 1, found)
        self.assertIn('uses LIMIT, a macro', found[0])
        self.assertEqual(self.batch('#define LIMIT 4\nint a = LIMIT;\n#undef LIMIT\n',
                                    'int LIMIT = 2;\n'), [])

    def test_what_a_batch_leaves_alone(self):
        self.assertEqual(self.batch(
            # Another namespace's helper, a member call, a qualified definition,
            # and a helper of a later file used by an earlier one.
            '''
            namespace url {
            namespace {
            bool IsLetter(char c) { return c >= 'a'; }
            int Size(int n) { return n; }
            }  // namespace
            int Later() { return Count(); }
            }  // namespace url
            ''', '''
            namespace base {
            bool IsLetter(wchar_t c);
            struct Reader { int Size() const; };
            int Reader::Size() const { return 0; }
            int Use(const Reader& r) { return r.Size() + IsLetter(L'a'); }
            namespace {
            int Count() { return 1; }
            }  // namespace
            }  // namespace base
            '''), [])

    def test_a_member_of_the_same_name_is_no_clash(self):
        self.assertEqual(self.batch(
            'namespace a {\nnamespace {\nint Size(int n) { return n; }\n}\n}\n',
            'namespace a {\nstruct R { int Size() const; };\nint R::Size() const { return 0; }\n'
            'int Use(const R& r, const R* p) { return r.Size() + p->Size(); }\n}\n'), [])

    def test_types_and_constants_are_left_to_the_compiler(self):
        # Two of one name are a redefinition, which fails the batch's build.
        self.assertEqual(self.batch(
            'namespace a {\nnamespace {\nstruct Case {};\nconstexpr int kMax = 1;\n}\n}\n',
            'namespace a {\nnamespace {\nstruct Case { int x; };\nconstexpr int kMax = 2;\n}\n}\n'),
            [])

    def test_reads_the_batches_the_build_compiles(self):
        one = os.path.join(self.root, 'one.cc')
        two = os.path.join(self.root, 'two.cc')
        for path in (one, two):
            with open(path, 'w') as f:
                f.write('namespace {\nvoid Helper() {}\n}\n')
        unity = os.path.join(self.root, 'lib/CMakeFiles/lib.dir/Unity')
        os.makedirs(unity)
        for name, sources in (('unity_0_cxx.cxx', [one, two]), ('unity_1_cxx.cxx', [one, two])):
            with open(os.path.join(unity, name), 'w') as f:
                f.write(''.join('#include "%s"\n' % s for s in sources))
        # Only unity_0 is still built (unity_1 is left from another batch size).
        with open(os.path.join(self.root, 'build.ninja'), 'w') as f:
            f.write('build lib/CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx.obj: CXX_COMPILER__lib %s\n'
                    % os.path.join(unity, 'unity_0_cxx.cxx'))
        found = list(unity_names_check.batches(self.root))
        self.assertEqual(found, [(os.path.join(unity, 'unity_0_cxx.cxx'), [one, two])])
        self.assertEqual(list(unity_names_check.batches(self.root, {'other'})), [])
        self.assertEqual(len(unity_names_check.clashes(found[0][1], unity_names_check.Source)), 1)


if __name__ == '__main__':
    unittest.main()
