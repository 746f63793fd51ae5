#!/usr/bin/python3
"""run_non_elevated.exe starts its child without elevation (limited token:
elevation type 3, not elevated), passes the arguments as given and answers
the child's exit code; a program that cannot start gives 255.

  run_non_elevated_test.py --wine WINE --tool EXE --probe EXE
"""

import argparse
import subprocess
import sys
import unittest

ARGS = None


def wine(*args):
    return subprocess.run([ARGS.wine, *args], capture_output=True, text=True,
                          timeout=120)


class RunNonElevatedTest(unittest.TestCase):

    def test_the_probe_itself_is_elevated(self):
        # What the tool changes: every process here starts elevated.
        result = wine(ARGS.probe)
        self.assertEqual(result.returncode, 0)
        self.assertIn("type=2 elevated=1", result.stdout)

    def test_child_runs_limited_with_its_arguments_and_exit_code(self):
        result = wine(ARGS.tool, ARGS.probe, "7", "two words")
        self.assertEqual(result.returncode, 7, result.stderr)
        self.assertIn("type=3 elevated=0 args=2", result.stdout)
        self.assertIn("arg=two words", result.stdout)

    def test_failures(self):
        result = wine(ARGS.tool)
        self.assertEqual(result.returncode, 2)
        result = wine(ARGS.tool, "C:\\no\\such\\program.exe")
        self.assertEqual(result.returncode, 255)
        self.assertIn("cannot start", result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--probe", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
