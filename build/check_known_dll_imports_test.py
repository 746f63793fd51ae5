#!/usr/bin/env python3
"""Tests of check_known_dll_imports.py: which tables it reads and what
fails."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_known_dll_imports  # noqa: E402

_DUMP = """\
Entry a {load_config} Load Configuration Directory
Entry d 0000000000535e58 00000120 Delay Import Directory

There is an import table in .rdata at 0x1405363e4

The Import Tables (interpreted .rdata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 005363e4	005364c0 00000000 00000000 0053add4 005375f0

	DLL Name: KERNEL32.dll
	vma:  Hint/Ord Member-Name Bound-To
	538720	 1032  CloseHandle

	DLL Name: {dll}
	vma:  Hint/Ord Member-Name Bound-To
	538738	 1033  SomeFunction

There is an export table in .rdata at 0x140535e48

The Delay Import Tables
	DLL Name: WINHTTP.dll
"""


def dump(dll="USER32.dll", load_config="0000000000000000 00000000"):
    return _DUMP.format(dll=dll, load_config=load_config)


class CheckTest(unittest.TestCase):
    def test_reads_only_the_import_table(self):
        self.assertEqual(check_known_dll_imports.imported_dlls(dump()),
                         ["KERNEL32.dll", "USER32.dll"])

    def test_known_dlls_in_any_case_pass(self):
        self.assertEqual(check_known_dll_imports.check("p", dump("user32.DLL")),
                         [])

    def test_other_dlls_fail(self):
        for dll in ("WINHTTP.dll", "SHCORE.dll", "version.dll"):
            failures = check_known_dll_imports.check("p", dump(dll))
            self.assertEqual(len(failures), 1, dll)
            self.assertIn("imports " + dll, failures[0])

    def test_no_import_table_fails(self):
        self.assertEqual(len(check_known_dll_imports.check("p", "")), 1)

    def test_a_load_configuration_fails(self):
        failures = check_known_dll_imports.check(
            "p", dump(load_config="00000000005a0000 00000140"))
        self.assertEqual(len(failures), 1)
        self.assertIn("load configuration", failures[0])


if __name__ == "__main__":
    unittest.main()
