#!/usr/bin/env python3
"""Self-test of gtest_run.sh, the runner of the GoogleTest programs.

A stand-in runner prints a given output and ends with a given status, as a
test program under Wine would; each case checks the status and message the
test's run then ends with. A run whose output was cut before GoogleTest's
summary fails even with status 0; everything else keeps its status.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

GTEST_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "gtest_run.sh")

# A whole passing run, as GoogleTest prints it (under Wine each line ends
# with a carriage return).
PASSED = """\
Note: Google Test filter = Suite.*
[==========] Running 2 tests from 1 test suite.
[----------] Global test environment set-up.
[----------] 2 tests from Suite
[ RUN      ] Suite.First
[       OK ] Suite.First (0 ms)
[ RUN      ] Suite.Second
[       OK ] Suite.Second (3 ms)
[----------] 2 tests from Suite (3 ms total)

[----------] Global test environment tear-down
[==========] 2 tests from 1 test suite ran. (4 ms total)
[  PASSED  ] 2 tests.
"""

FAILED = """\
[==========] Running 1 test from 1 test suite.
[ RUN      ] Suite.First
x.cc:3: Failure
[  FAILED  ] Suite.First (0 ms)
[==========] 1 test from 1 test suite ran. (1 ms total)
[  PASSED  ] 0 tests.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] Suite.First

 1 FAILED TEST
"""

# Ended inside its second case.
CUT = PASSED.split("[       OK ] Suite.Second")[0]

# A case whose child process (the same program, one case) prints its own
# start of a case and ends without a summary; the parent goes on.
WITH_CHILD = PASSED.replace(
    "[       OK ] Suite.First (0 ms)\n",
    "Note: Google Test filter = ChildSuite.DISABLED_Child\n"
    "[==========] Running 1 test from 1 test suite.\n"
    "[ RUN      ] ChildSuite.DISABLED_Child\n"
    "[       OK ] Suite.First (0 ms)\n")

REPEATED = ("\nRepeating all tests (iteration 1) . . .\n\n" + PASSED +
            "\nRepeating all tests (iteration 2) . . .\n\n" + PASSED)
# The second repetition ended before it started a case.
REPEAT_CUT = ("\nRepeating all tests (iteration 1) . . .\n\n" + PASSED +
              "\nRepeating all tests (iteration 2) . . .\n\n" +
              "[==========] Running 2 tests from 1 test suite.\n")

NO_CASES = """\
[==========] Running 0 tests from 0 test suites.
[==========] 0 tests from 0 test suites ran. (0 ms total)
[  PASSED  ] 0 tests.
"""

LISTING = "Suite.\n  First\n  Second\n"

# Ended before its first case started (a crash or a kill of the whole
# process, as seen from its output).
BEFORE_FIRST_CASE = """\

Repeating all tests (iteration 1) . . .

[==========] Running 8 tests from 1 test suite.
[----------] Global test environment set-up.
[----------] 8 tests from Suite
"""

CUT_MESSAGE = "ended with exit status 0, but its output has no GoogleTest summary"
# A failing end without a summary names its status.
FAILED_CUT_MESSAGE = "without a GoogleTest summary after its last case"


class GtestRunTest(unittest.TestCase):

  def setUp(self):
    self.dir = tempfile.TemporaryDirectory()
    # The stand-in runner: RUNNER OUTPUT_FILE STATUS [ARGUMENT...].
    self.runner = os.path.join(self.dir.name, "runner")
    with open(self.runner, "w") as f:
      f.write('#!/bin/sh\ncat "$1"\nexit "$2"\n')
    os.chmod(self.runner, 0o755)

  def tearDown(self):
    self.dir.cleanup()

  def run_with(self, output, status, *arguments, crlf=False):
    path = os.path.join(self.dir.name, "output")
    with open(path, "w", newline="") as f:
      f.write(output.replace("\n", "\r\n") if crlf else output)
    return subprocess.run(
        [GTEST_RUN, self.runner, path, str(status)] + list(arguments),
        capture_output=True, text=True, check=False)

  def test_cases(self):
    cases = [
        # (name, output, program status, arguments, run status, cut)
        ("a whole passing run", PASSED, 0, [], 0, False),
        ("a failing run keeps its status", FAILED, 1, [], 1, False),
        ("a cut run with status 0 fails", CUT, 0, [], 1, True),
        ("a cut run keeps a failing status", CUT, 3, [], 3, False),
        ("no output at all with status 0", "", 0, [], 1, True),
        ("a child's case start inside a case", WITH_CHILD, 0, [], 0, False),
        ("every repetition whole", REPEATED, 0, [], 0, False),
        ("the last repetition cut", REPEAT_CUT, 0, [], 1, True),
        ("a filter that matched nothing", NO_CASES, 0, [], 0, False),
        ("listing the cases", LISTING, 0, ["--gtest_list_tests"], 0, False),
        ("the help", "usage\n", 0, ["--help"], 0, False),
    ]
    for name, output, status, arguments, expected, cut in cases:
      for crlf in (False, True):
        with self.subTest(name=name, crlf=crlf):
          result = self.run_with(output, status, *arguments, crlf=crlf)
          self.assertEqual(result.returncode, expected, result.stderr)
          # The output passes through unchanged.
          self.assertEqual(result.stdout.replace("\r\n", "\n"), output)
          self.assertEqual(CUT_MESSAGE in result.stderr, cut, result.stderr)

  def test_a_failing_end_without_a_summary_names_its_status(self):
    cases = [
        # (output, program status, words the message must hold; None: no
        # such message)
        (CUT, 3, ["exit status 3 (0x03)", "abort()"]),
        (BEFORE_FIRST_CASE, 5,
         ["exit status 5 (0x05)", "0xC0000005 (STATUS_ACCESS_VIOLATION"]),
        (REPEAT_CUT, 253, ["exit status 253 (0xFD)", "STATUS_STACK_OVERFLOW"]),
        ("", 137, ["exit status 137 (0x89)", "signal 9 (SIGKILL)"]),
        (CUT, 2, ["exit status 2 (0x02) without"]),
        (FAILED, 1, None),
        (PASSED, 0, None),
    ]
    for output, status, words in cases:
      with self.subTest(output=output[-40:], status=status):
        result = self.run_with(output, status)
        self.assertEqual(result.returncode, status, result.stderr)
        if words is None:
          self.assertNotIn(FAILED_CUT_MESSAGE, result.stderr)
          continue
        self.assertIn(FAILED_CUT_MESSAGE, result.stderr)
        for word in words:
          self.assertIn(word, result.stderr)

  def test_output_held_by_a_left_process_is_let_go(self):
    # The program ends with a crash's status and leaves a process that holds
    # its output (a server it started): the run ends a bounded time after
    # the program, with the program's status and a message, instead of
    # when that process ends.
    pid_file = os.path.join(self.dir.name, "left.pid")
    with open(self.runner, "w") as f:
      f.write('#!/bin/sh\ncat "$1"\nsleep 60 2>/dev/null </dev/null &\n'
              'echo $! > "$3"\nexit "$2"\n')
    path = os.path.join(self.dir.name, "output")
    with open(path, "w") as f:
      f.write(BEFORE_FIRST_CASE)
    try:
      result = subprocess.run(
          [GTEST_RUN, self.runner, path, "5", pid_file],
          capture_output=True, text=True, check=False, timeout=20,
          env=dict(os.environ, ZEMBLA_OUTPUT_DRAIN_SECONDS="1"))
    finally:
      with open(pid_file) as f:
        left = int(f.read())
      try:
        os.kill(left, 9)
      except ProcessLookupError:
        pass
    self.assertEqual(result.returncode, 5, result.stderr)
    self.assertEqual(result.stdout, BEFORE_FIRST_CASE)
    self.assertIn("still held its output open", result.stderr)
    self.assertIn("exit status 5 (0x05)", result.stderr)

  def test_a_program_that_wrote_nothing_is_started_once_more(self):
    # The stand-in counts its starts in a file; the first N fail at once
    # without writing a byte, as a start that Wine failed does.
    starts = os.path.join(self.dir.name, "starts")
    with open(self.runner, "w") as f:
      f.write('#!/bin/sh\necho x >> "$3"\n'
              'if [ "$(wc -l < "$3")" -le "$4" ]; then exit 1; fi\n'
              'cat "$1"\nexit "$2"\n')
    path = os.path.join(self.dir.name, "output")
    retry = "before writing anything: its start failed; starting it once more"
    cases = [
        # (output, status, failed starts, run status, starts, retried)
        (PASSED, 0, 1, 0, 2, True),
        (PASSED, 0, 2, 1, 2, True),
        (FAILED, 1, 0, 1, 1, False),
        (BEFORE_FIRST_CASE, 5, 0, 5, 1, False),
    ]
    for output, status, failed, expected, started, retried in cases:
      with self.subTest(output=output[-30:], failed=failed):
        if os.path.exists(starts):
          os.remove(starts)
        with open(path, "w") as f:
          f.write(output)
        result = subprocess.run(
            [GTEST_RUN, self.runner, path, str(status), starts, str(failed)],
            capture_output=True, text=True, check=False, timeout=60)
        self.assertEqual(result.returncode, expected, result.stderr)
        with open(starts) as f:
          self.assertEqual(len(f.readlines()), started)
        self.assertEqual(result.stderr.count(retry), 1 if retried else 0,
                         result.stderr)
        if expected == 0:
          self.assertEqual(result.stdout, output)

  def test_message_names_the_program(self):
    result = self.run_with(CUT, 0)
    self.assertIn(os.path.join(self.dir.name, "output"), result.stderr)

  def test_output_comes_before_the_program_ends(self):
    # The runner prints a line and waits for the test to see it: output
    # that waited for the end would never come.
    fifo = os.path.join(self.dir.name, "go")
    os.mkfifo(fifo)
    with open(self.runner, "w") as f:
      f.write('#!/bin/sh\necho started\nread line < "$1"\nexit 0\n')
    process = subprocess.Popen([GTEST_RUN, self.runner, fifo],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    self.assertEqual(process.stdout.readline(), "started\n")
    with open(fifo, "w") as f:
      f.write("go\n")
    process.communicate()
    self.assertEqual(process.returncode, 1)


# With --wine and --program: a real GoogleTest program under Wine, in a
# prefix of its own (nothing else of its name runs there), ended from outside
# by `taskkill /F`, which Wine's taskkill does with exit status 0.
WINE = None
PROGRAM = None


class EndedFromOutsideTest(unittest.TestCase):

  def setUp(self):
    if not WINE:
      self.skipTest("no --wine and --program given")

  def run_until_killed(self, command):
    process = subprocess.Popen(
        command + [PROGRAM, "--gtest_filter=BindTest.*", "--gtest_repeat=-1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        errors="replace")
    # Wait for a case to start, then end the program from outside.
    for line in process.stdout:
      if line.startswith("[ RUN      ]"):
        break
    subprocess.run(
        [WINE, "taskkill", "/F", "/IM", os.path.basename(PROGRAM)],
        capture_output=True, check=False)
    stdout, stderr = process.communicate()
    return process.returncode, stderr, stdout

  def test_the_program_alone_ends_with_status_0(self):
    status, _, _ = self.run_until_killed([WINE])
    self.assertEqual(status, 0)

  def test_through_the_runner_it_fails(self):
    # The repetitions are short: an end that lands between two of them,
    # right after a repetition's summary, is a whole run as far as its
    # output shows, and passes. Only such an end is tried again; one in
    # the middle of a repetition must fail.
    for _ in range(10):
      status, stderr, stdout = self.run_until_killed([GTEST_RUN, WINE])
      lines = [line for line in stdout.splitlines() if line.strip()]
      if status == 0 and lines and lines[-1].startswith("[  PASSED  ]"):
        continue
      break
    self.assertEqual(status, 1, stderr)
    self.assertIn(CUT_MESSAGE, stderr)


if __name__ == "__main__":
  parser = argparse.ArgumentParser()
  parser.add_argument("--wine", help="the build's wine-run")
  parser.add_argument("--program", help="a GoogleTest program of the build")
  options = parser.parse_args()
  if options.wine and options.program:
    WINE = options.wine
    PROGRAM = options.program
  unittest.main(argv=sys.argv[:1], verbosity=2)
