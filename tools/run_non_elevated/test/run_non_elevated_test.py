#!/usr/bin/python3
"""run_non_elevated.exe starts its child without elevation (limited token:
elevation type 3, not elevated), passes the arguments as given and answers
the child's exit code; a program that cannot start gives 255. A start that
fails with ERROR_INTERNAL_ERROR (Wine's transient start failure, made here
with ZEMBLA_TEST_FAILED_STARTS) is tried once more.

  run_non_elevated_test.py --wine WINE --tool EXE --probe EXE
"""

import argparse
import os
import subprocess
import sys
import unittest

ARGS = None


def wine(*args, failed_starts=None):
    env = dict(os.environ)
    env.pop("ZEMBLA_TEST_FAILED_STARTS", None)
    if failed_starts is not None:
        env["ZEMBLA_TEST_FAILED_STARTS"] = str(failed_starts)
    return subprocess.run([ARGS.wine, *args], capture_output=True, text=True,
                          timeout=120, env=env)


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

    def test_a_start_that_wine_fails_once_is_tried_once_more(self):
        result = wine(ARGS.tool, ARGS.probe, "7", failed_starts=1)
        self.assertEqual(result.returncode, 7, result.stderr)
        self.assertIn("type=3 elevated=0 args=1", result.stdout)
        self.assertIn("start 1 of", result.stderr)
        self.assertIn("failed (error 1359); trying once more", result.stderr)
        # The child does not inherit the variable.
        self.assertIn("failed_starts=none", result.stdout)

    def test_only_once(self):
        result = wine(ARGS.tool, ARGS.probe, "7", failed_starts=2)
        self.assertEqual(result.returncode, 255)
        self.assertEqual(result.stderr.count("trying once more"), 1,
                         result.stderr)
        self.assertIn("cannot start", result.stderr)
        self.assertIn("(error 1359)", result.stderr)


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
