#!/usr/bin/env python3
"""prefix.sh setup and run with stand-ins for Wine's tools that fail on purpose.

A Wine tool started from the host now and then ends with status 1 having
done nothing. Making a prefix, and trusting the test CAs in a copy of it,
try each step again, at most three times, say so on standard error, and
fail naming the step that failed every time.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX_SH = os.path.join(HERE, "prefix.sh")

# Each stand-in logs its call and fails while the count of failures asked
# for its step (FAIL_<step>, a file holding a number) is not used up.
TOOL = r"""#!/bin/sh
step=$(basename "$0")
[ "$step" = wine ] && step=$(basename "$1")
echo "$(basename "$0") $*" >>"$TOOLS_LOG"
left=$TOOLS_DIR/FAIL_$step
if [ -f "$left" ]; then
  n=$(cat "$left")
  if [ "$n" -gt 0 ]; then
    echo $((n - 1)) >"$left"
    exit 1
  fi
fi
if [ "$(basename "$0")" = wineboot ]; then
  mkdir -p "$WINEPREFIX/drive_c/windows/system32"
fi
exit 0
"""


class PrefixSetupTest(unittest.TestCase):
    def make_tools(self):
        """A new folder: the stand-ins, their log, the prefix to make."""
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        root = self.temp.name
        self.tools = os.path.join(root, "tools")
        os.mkdir(self.tools)
        for name in ("wine", "wineboot", "wineserver"):
            path = os.path.join(self.tools, name)
            with open(path, "w") as f:
                f.write(TOOL)
            os.chmod(path, 0o755)
        self.log = os.path.join(root, "calls")
        self.prefix = os.path.join(root, "prefix")
        self.dll = os.path.join(root, "helper.dll")
        with open(self.dll, "wb") as f:
            f.write(b"MZ helper")

    def fail_step(self, step, times):
        with open(os.path.join(self.tools, "FAIL_" + step), "w") as f:
            f.write(str(times))

    def setup_prefix(self):
        env = {
            "PATH": self.tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.temp.name,
            "TOOLS_DIR": self.tools,
            "TOOLS_LOG": self.log,
        }
        result = subprocess.run(
            ["sh", PREFIX_SH, "setup", self.prefix, self.dll],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        with open(self.log) as f:
            calls = f.read().splitlines()
        return result, calls

    def test_a_step_that_fails_is_tried_again(self):
        # Each step failing twice: (the stand-in's step, its calls' start).
        cases = [("wineboot", "wineboot -i"), ("winecfg", "wine winecfg /v win10"),
                 ("reg", "wine reg add")]
        for step, call in cases:
            with self.subTest(step=step):
                self.make_tools()
                self.fail_step(step, 2)
                result, calls = self.setup_prefix()
                self.assertEqual(result.returncode, 0, result.stderr)
                tries = [c for c in calls if c.startswith(call)]
                # The two reg calls: the first is tried three times.
                expected = 4 if step == "reg" else 3
                self.assertEqual(len(tries), expected, calls)
                self.assertEqual(result.stderr.count("trying it again"), 2,
                                 result.stderr)
                self.assertTrue(os.path.isfile(
                    os.path.join(self.prefix, ".zembla-ready")))
                with open(os.path.join(self.prefix, "drive_c", "windows",
                                       "system32", "helper.dll"), "rb") as f:
                    self.assertEqual(f.read(), b"MZ helper")

    def run_in_copy(self, trust_failures):
        """prefix.sh run in a copy of the made prefix, trusting a CA."""
        result, _ = self.setup_prefix()
        self.assertEqual(result.returncode, 0, result.stderr)
        trust = os.path.join(self.temp.name, "trust.exe")
        self.fail_step("trust.exe", trust_failures)
        info = os.path.join(self.temp.name, "server", "info.json")
        env = {
            "PATH": self.tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.temp.name,
            "TOOLS_DIR": self.tools,
            "TOOLS_LOG": self.log,
            "WINHTTP_TEST_SERVER_INFO": info,
        }
        result = subprocess.run(
            ["sh", PREFIX_SH, "run", self.prefix, trust,
             os.path.join(self.temp.name, "copy"), "--", "sh", "-c",
             "echo ran"],
            env=env, stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=120)
        with open(self.log) as f:
            calls = [c for c in f.read().splitlines() if "trust.exe add" in c]
        return result, calls

    def test_a_trust_step_that_fails_is_tried_again(self):
        self.make_tools()
        result, calls = self.run_in_copy(trust_failures=2)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "ran")
        self.assertEqual(len(calls), 3, calls)
        self.assertEqual(result.stderr.count("trying it again"), 2,
                         result.stderr)

    def test_a_trust_step_that_always_fails_fails_the_run(self):
        self.make_tools()
        result, calls = self.run_in_copy(trust_failures=3)
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn("ran", result.stdout)
        self.assertIn("cannot trust", result.stderr)
        self.assertEqual(len(calls), 3, calls)

    def test_a_step_that_always_fails_fails_the_setup_and_is_named(self):
        self.make_tools()
        self.fail_step("winecfg", 3)
        result, calls = self.setup_prefix()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("'wine winecfg /v win10' failed 3 times (exit status 1)",
                      result.stderr)
        self.assertFalse(any(c.startswith("wine reg") for c in calls), calls)
        self.assertFalse(os.path.exists(
            os.path.join(self.prefix, ".zembla-ready")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
