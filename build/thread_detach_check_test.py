#!/usr/bin/env python3
"""Tests of thread_detach_check.py on small sources and a small tree."""

import contextlib
import io
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thread_detach_check  # noqa: E402


class ThreadDetachCheckTest(unittest.TestCase):

    def test_detached_std_threads_are_refused(self):
        cases = [
            ('a temporary', 'std::thread([] {}).detach();', 1),
            ('a named thread', 'std::thread t(Run);\nt.detach();', 2),
            ('through a pointer', 'thread->detach();', 1),
            ('spaced', 'thread . detach ( );', 1),
            ('split over lines', 'std::thread([] {\n  Run();\n})\n    .detach();',
             4),
            ('a member pointer', 'auto f = &std::thread::detach;', 1),
        ]
        for what, source, line in cases:
            with self.subTest(what):
                found = thread_detach_check.breaches('a.cc', source)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith('a.cc:%d: ' % line),
                                found)

    def test_other_code_passes(self):
        cases = [
            ('a Win32 thread', 'base::PlatformThread::Detach(handle);'),
            ('a joined std::thread', 'std::thread t(Run);\nt.join();'),
            ('a comment', '// never t.detach();\n/* nor t.detach(); */'),
            ('a string', 'Log("t.detach() is refused");'),
            ('a raw string', 'auto s = R"x(t.detach(); ")x";'),
            ('another name', 'DetachAll(); t.detached();'),
        ]
        for what, source in cases:
            with self.subTest(what):
                self.assertEqual(
                    thread_detach_check.breaches('a.cc', source), [])

    def test_tree_fails_with_each_place(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                'base/ok.cc': 'base::PlatformThread::Detach(handle);\n',
                'brisel/bad.cc': 'void F() {\n  std::thread(G).detach();\n}\n',
                'brisel/bad.h': 'inline void H(std::thread& t) { t.detach(); }\n',
                'brisel/notes.txt': 't.detach();\n',
                'out/generated.cc': 't.detach();\n',
            }
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)),
                            exist_ok=True)
                with open(os.path.join(root, path), 'w') as f:
                    f.write(textwrap.dedent(text))
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                self.assertEqual(thread_detach_check.main(['--root', root]), 1)
            # The C++ sources outside the build's output, each place once.
            self.assertEqual(
                [line.split(':')[0] for line in printed.getvalue().splitlines()
                 if ':' in line and not line.startswith('A thread')],
                ['brisel/bad.cc', 'brisel/bad.h'])
            os.remove(os.path.join(root, 'brisel/bad.cc'))
            os.remove(os.path.join(root, 'brisel/bad.h'))
            self.assertEqual(thread_detach_check.main(['--root', root]), 0)


if __name__ == '__main__':
    unittest.main()
