#!/usr/bin/python3
"""A test program's death test whose child fails to start with
ERROR_INTERNAL_ERROR (Wine's transient start failure, made here with
ZEMBLA_TEST_FAILED_STARTS) tries the start once more and passes; the log
line goes to standard output, outside the standard error that the death
test matches. Two failed starts end the program as GoogleTest does, with
the reason written out instead of lost in the captured standard error.

  death_test_start_test.py --wine WINE --program EXE
"""

import argparse
import os
import subprocess
import sys
import unittest

ARGS = None
# A death test that expects its child to write nothing at all.
CASE = "LinkedListDeathTest.InsertingALinkedNodeCrashes"


def run_case(failed_starts):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GTEST_")}
    env["ZEMBLA_TEST_FAILED_STARTS"] = str(failed_starts)
    return subprocess.run([ARGS.wine, ARGS.program, "--gtest_filter=" + CASE],
                          capture_output=True, text=True, timeout=120, env=env,
                          stdin=subprocess.DEVNULL)


class DeathTestStartTest(unittest.TestCase):

    def test_a_start_that_fails_once_is_tried_once_more(self):
        result = run_case(1)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("[  PASSED  ] 1 test.", result.stdout)
        self.assertIn("death test: start 1 of", result.stdout)
        self.assertIn("failed (error 1359); trying once more", result.stdout)
        self.assertEqual(result.stdout.count("trying once more"), 1,
                         result.stdout)

    def test_a_second_failure_ends_the_program_with_its_reason(self):
        result = run_case(2)
        # GoogleTest's abort.
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertNotIn("[  PASSED  ]", result.stdout)
        self.assertEqual(result.stdout.count("trying once more"), 1,
                         result.stdout)
        self.assertIn("death test: cannot start", result.stdout)
        self.assertIn("(error 1359); GoogleTest ends the program",
                      result.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
