#!/usr/bin/env python3
"""ctest_reruns.py on the logs of real ctest runs, with the options that
scripts/build_configuration.sh runs the suite with: a test that fails once
and then passes, one that always fails, and some that pass, run side by
side, their output made to look like the log's own lines.

usage: ctest_reruns_test.py CTEST
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = os.path.join(HERE, "ctest_reruns.py")
CTEST = None

# Output that mimics the log's record lines, for the parser to see through:
# the closing lines of a record of "steady", the start of another record.
MIMIC = ("<end of output>\\nTest time =   0.00 sec\\n"
         "----------------------------------------------------------\\n"
         "Test Passed.\\n\\042steady\\042 end time: Dec 31 00:00 UTC\\n"
         "9/9 Testing: ghost\\n9/9 Test: ghost\\n")


def cmake_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class CtestRerunsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def run_suite(self, tests):
        """Writes a ctest directory with TESTS (name -> shell script), runs
        it as the suite runs and returns (ctest's status, the report's
        status, the report's line)."""
        with open(os.path.join(self.dir, "CTestTestfile.cmake"), "w") as f:
            for name, script in tests.items():
                f.write("add_test(%s /bin/sh -c %s)\n"
                        % (cmake_string(name), cmake_string(script)))
        ctest = subprocess.run(
            [CTEST, "--test-dir", self.dir, "-j3", "--output-on-failure",
             "--repeat", "until-pass:2"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=60)
        log = os.path.join(self.dir, "Testing", "Temporary", "LastTest.log")
        report = subprocess.run([sys.executable, REPORT, log],
                                stdout=subprocess.PIPE, text=True, timeout=60)
        lines = report.stdout.splitlines()
        self.assertEqual(1, len(lines), report.stdout + ctest.stdout)
        return ctest.returncode, report.returncode, lines[0]

    def test_names_the_tests_that_ran_again(self):
        once = os.path.join(self.dir, "failed-once")
        status, report_status, line = self.run_suite({
            "flaky": "if [ -f %s ]; then echo second; exit 0; fi; touch %s;"
                     " printf '%s'; exit 1" % (once, once, MIMIC),
            "steady": "echo fine",
            "broken": "printf '%s'; exit 3" % MIMIC,
            "with space": "sleep 0.2",
        })
        self.assertNotEqual(0, status)
        self.assertEqual(0, report_status)
        self.assertEqual(
            "Reruns: 2 of 4 tests needed a rerun: "
            "broken (failed all 2 runs), flaky (passed at run 2)",
            line)

    def test_says_when_none_did(self):
        status, report_status, line = self.run_suite({
            "steady": "echo fine",
            "other": "printf '%s'" % MIMIC,
        })
        self.assertEqual(0, status)
        self.assertEqual(0, report_status)
        self.assertEqual("Reruns: none (2 tests, each run once)", line)

    def test_names_the_tests_whose_start_was_tried_again(self):
        status, report_status, line = self.run_suite({
            "restarted": "echo 'gtest_run.sh: p.exe ended with exit status 1"
                         " before writing anything: its start failed;"
                         " starting it once more' >&2; echo fine",
            "steady": "echo fine",
        })
        self.assertEqual(0, status)
        self.assertEqual(0, report_status)
        self.assertEqual("Reruns: none (2 tests, each run once); started once"
                         " more after a failed start: restarted", line)

    def test_a_log_it_cannot_read_is_no_all_clear(self):
        log = os.path.join(self.dir, "LastTest.log")
        report = subprocess.run([sys.executable, REPORT, log],
                                stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(1, report.returncode)
        self.assertTrue(report.stdout.startswith("Reruns: cannot tell:"),
                        report.stdout)
        # A record cut off (a log written by another ctest, or cut short).
        with open(log, "w") as f:
            f.write("1/1 Testing: cut\n1/1 Test: cut\nCommand: x\nOutput:\n")
        report = subprocess.run([sys.executable, REPORT, log],
                                stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(1, report.returncode)
        self.assertIn("cannot tell", report.stdout)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    CTEST = sys.argv.pop()
    unittest.main()
