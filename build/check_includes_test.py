#!/usr/bin/env python3
"""Tests of check_includes.py on small trees made for each case."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

LAYERS = """
base
third_party/*
url crypto
components/*
allow crypto -> url
precise base
"""

# Two units, low below high, and a test program.
GRAPH = """
target low STATIC_LIBRARY base/low
source low base/low/a.cc
source low base/low/a.h
target high STATIC_LIBRARY base/high
source high base/high/b.cc
source high base/high/b.h
link high low
target tests EXECUTABLE base
source tests base/high/b_unittest.cc
"""


class CheckIncludesTest(unittest.TestCase):

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def write(self, path, *includes):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            for name in includes:
                f.write(f'#include "{name}"\n')

    def errors(self, graph=GRAPH):
        return check_includes.check(self.root,
                                    check_includes.Layers(LAYERS),
                                    check_includes.UnitGraph(graph))

    def test_downward_includes_pass(self):
        self.write('base/low/a.h')
        self.write('base/low/a.cc', 'base/low/a.h', 'gtest/gtest.h')
        self.write('base/high/b.h', 'base/low/a.h')
        self.write('url/u.cc', 'base/high/b.h')
        self.write('crypto/c.cc', 'url/u.h', 'base/low/a.h')
        self.write('components/x/x.cc', 'url/u.h', 'third_party/z/z.h')
        self.assertEqual(self.errors(), [])

    def test_a_unit_may_not_include_a_unit_it_does_not_link(self):
        self.write('base/high/b.h')
        self.write('base/low/a.cc', 'base/high/b.h')
        errors = self.errors()
        self.assertEqual(len(errors), 1)
        self.assertIn('base/low/a.cc:1', errors[0])
        self.assertIn('unit low does not depend on high', errors[0])

    def test_a_header_without_a_listing_goes_with_its_source(self):
        self.write('base/high/c.h')
        self.write('base/low/a.cc', 'base/high/c.h')
        graph = GRAPH + 'source high base/high/c.cc\n'
        self.assertIn('does not depend on high', self.errors(graph)[0])

    def test_an_unlisted_header_is_for_tests_only(self):
        self.write('base/test/helper.h')
        self.write('base/high/b_unittest.cc', 'base/test/helper.h')
        self.assertEqual(self.errors(), [])
        self.write('base/high/b.cc', 'base/test/helper.h')
        errors = self.errors()
        self.assertEqual(len(errors), 1)
        self.assertIn('a header no unit lists', errors[0])

    def test_lower_subsystems_never_include_higher_ones(self):
        cases = [
            ('base/low/a.cc', 'url/u.h', 'base may not include url'),
            ('url/u.cc', 'components/x/x.h',
             'url may not include components/x'),
            ('url/u.cc', 'crypto/c.h', 'url may not include crypto'),
            ('components/x/x.cc', 'components/y/y.h',
             'components/x may not include components/y'),
        ]
        for path, include, message in cases:
            with self.subTest(path=path, include=include):
                self.tearDown()
                self.setUp()
                self.write(path, include)
                errors = self.errors()
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(message, errors[0])

    def test_files_outside_every_layer_are_reported(self):
        self.write('newthing/n.cc')
        errors = self.errors()
        self.assertEqual(len(errors), 1)
        self.assertIn('newthing/n.cc: in no layer', errors[0])

    def test_links_in_a_cycle_are_reported(self):
        errors = self.errors(GRAPH + 'link low high\n')
        self.assertEqual(len(errors), 1)
        self.assertIn('cycle', errors[0])

    def test_users_of_googletest_include_it(self):
        use = 'TEST(A, B) {\n  EXPECT_EQ(1, 1);\n}\n'
        # (files, True when the user of GoogleTest, b_unittest.cc, breaks
        # the rule)
        cases = [
            ({'base/high/b_unittest.cc': '#include "gtest/gtest.h"\n' + use},
             False),
            ({'base/high/b_unittest.cc': '#include <gmock/gmock.h>\n' + use},
             False),
            ({'base/high/b_unittest.cc': '#include "base/test/t.h"\n' + use,
              'base/test/t.h': '#include "base/test/u.h"\n',
              'base/test/u.h': '#include <gtest/gtest.h>\n'}, False),
            ({'base/high/b_unittest.cc': '// EXPECT_EQ(a, b) in a comment\n'},
             False),
            ({'base/high/b_unittest.cc': use}, True),
            ({'base/high/b_unittest.cc': '#include <vector>\n'
                                          'class F : public testing::Test {};\n'},
             True),
            ({'base/high/b_unittest.cc': '#include "base/test/t.h"\n' + use,
              'base/test/t.h': '#include "base/test/u.h"\n',
              'base/test/u.h': '#include "base/test/t.h"\n'}, True),
        ]
        for files, breaks in cases:
            with self.subTest(files=files):
                self.tearDown()
                self.setUp()
                for path, text in files.items():
                    full = os.path.join(self.root, path)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    with open(full, 'w', encoding='utf-8') as f:
                        f.write(text)
                errors = self.errors()
                if breaks:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertIn('base/high/b_unittest.cc: uses GoogleTest',
                                  errors[0])
                else:
                    self.assertEqual(errors, [])

    def test_a_malformed_allow_line_is_refused(self):
        with self.assertRaises(ValueError):
            check_includes.Layers('base\nallow base url\n')


if __name__ == '__main__':
    unittest.main()
