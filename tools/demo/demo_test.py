#!/usr/bin/env python3
"""The end-to-end scenario's guard of the Wine tools it runs, with a stand-in
for them (fake_wine_tool.py) that fails starts as Wine does under load: a
read whose start failed is tried once more and goes on, one that never
starts fails its step with the command, its exit code and its output, a
tool that changes state is never started twice, a hung one fails its step
in time, and a whole run whose every Wine start fails ends with failed
steps and its summary, not a traceback.

usage: demo_test.py
"""
import contextlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo  # noqa: E402

FAKE = os.path.join(HERE, "fake_wine_tool.py")
APP_ID = "{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}"
KEY = "HKCU\\Software\\Example\\Present"
MISSING = "HKCU\\Software\\Example\\Missing"
LOCAL = "C:\\users\\tester\\AppData\\Local"
# Wine's loader's line for a program it could not start.
LOADER_LINE = 'wine: failed to start L"C:\\\\windows\\\\system32\\\\reg.exe"\n'
# The ways a start fails: no output at all, or Wine's own line alone.
FAILURES = (("no output", None), ("the loader's line", LOADER_LINE))


class GuardTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        top = self._tmp.name
        self.fake = os.path.join(top, "fake")
        self.build = os.path.join(top, "build")
        self.bin = os.path.join(top, "bin")
        self.prefix = os.path.join(top, "prefix")
        self.work = os.path.join(top, "work")
        for d in (self.fake, self.build, self.bin, self.prefix, self.work):
            os.makedirs(d)
        for tool in (os.path.join(self.build, "wine-run"),
                     os.path.join(self.bin, "winepath")):
            shutil.copy(FAKE, tool)
            os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR)
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write("BRISEL_TEST_UPDATE_SERVICE_PORT:STRING=18999\n")
        # The service's stop, which a clean-up always runs, only said.
        self.service = os.path.join(top, "service_stub.py")
        with open(self.service, "w") as f:
            f.write("import json, os, sys\n"
                    "with open(os.path.join(os.environ['FAKE_WINE_DIR'], "
                    "'starts.jsonl'), 'a') as f:\n"
                    "    f.write(json.dumps(['service'] + sys.argv[1:]) + "
                    "'\\n')\n")
        self.env = mock.patch.dict(os.environ, {
            "FAKE_WINE_DIR": self.fake,
            "PATH": self.bin + os.pathsep + os.environ.get("PATH", "")})
        self.env.start()
        patches = (mock.patch.object(demo, "RETRY_PAUSE_SECONDS", 0.01),
                   mock.patch.object(demo, "SERVICE", self.service))
        for p in patches:
            p.start()
            self.addCleanup(p.stop)
        self.registry({KEY: {"pv": "1.0.0.0"}})

    def tearDown(self):
        demo.Clock.steps_end = demo.Clock.end = None
        self.env.stop()
        self._tmp.cleanup()

    def registry(self, keys):
        with open(os.path.join(self.fake, "registry.json"), "w") as f:
            json.dump(keys, f)

    def failing(self, starts, only="", text=None):
        """Makes the first `starts` starts of each command line that holds
        `only` fail, with `text` on standard error (else no output)."""
        for name in os.listdir(self.fake):
            if name.startswith("count-") or name in ("starts.jsonl",
                                                    "failure.txt"):
                os.remove(os.path.join(self.fake, name))
        with open(os.path.join(self.fake, "failing"), "w") as f:
            f.write("%d %s" % (starts, only))
        if text:
            with open(os.path.join(self.fake, "failure.txt"), "w") as f:
                f.write(text)

    def starts(self, command):
        path = os.path.join(self.fake, "starts.jsonl")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return sum(1 for line in f if json.loads(line) == command)

    def scenario(self):
        d = demo.Demo(self.build, 18999, prefix=self.prefix, app_id=APP_ID,
                      work=self.work)
        os.makedirs(d.work, exist_ok=True)
        return d

    def step(self, d, action):
        """Runs `action(d)` as a step of the scenario: (whether it was
        done, what it said, what it answered)."""
        answered = []
        steps = demo.Steps(d)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            ok = steps.step("9", "a step",
                            lambda: answered.append(action(d)))
        self.assertEqual(ok, steps.results[-1][1])
        return ok, out.getvalue(), answered[0] if answered else None

    def app_exe(self):
        """The installed application's program, on disk."""
        path = os.path.join(self.prefix, "drive_c", "users", "tester",
                            "AppData", "Local",
                            "%s %s" % (demo.APP_NAME, APP_ID))
        os.makedirs(path, exist_ok=True)
        open(os.path.join(path, "sample_app.exe"), "w").close()
        return "%s\\%s %s\\sample_app.exe" % (LOCAL, demo.APP_NAME, APP_ID)

    def reads(self):
        """The reads of state: (name, action, answer, the command that
        reads, as the fake tool logs it)."""
        return [
            ("a folder", lambda d: d.windows_env("LOCALAPPDATA"), LOCAL,
             ["wine-run", "cmd", "/c", "echo", "%LOCALAPPDATA%"]),
            ("a Unix path", lambda d: d.unix("C:\\x\\y"),
             os.path.join(self.prefix, "drive_c", "x", "y"),
             ["winepath", "-u", "C:\\x\\y"]),
            ("a value", lambda d: d.reg_value(KEY, "pv"), "1.0.0.0",
             ["wine-run", "reg", "query", KEY, "/v", "pv", "/reg:32"]),
            ("an absent key", lambda d: d.reg_exists(MISSING), False,
             ["wine-run", "reg", "query", MISSING, "/reg:32"]),
            ("an export", lambda d: d.reg_export(KEY),
             {KEY: {"pv": "1.0.0.0"}},
             ["wine-run", "reg", "export", KEY,
              "Z:" + os.path.join(self.work, "work", "export.reg"), "/y"]),
            ("a program's version",
             lambda d: d.app_version_on_disk(False), "1.0.0.0",
             ["wine-run", self.app_exe(), "--version"]),
        ]

    def test_a_failed_steps_log_shows_its_errors_before_its_end(self):
        d = self.scenario()
        log = os.path.join(self.work, "updater.log")
        early = [
            "[1:2:1228/055300.000:VERBOSE1:a.cc:1] Install starts",
            "[1:2:1228/055513.000:ERROR:service_clients.cc:87] The update "
            "service has not reported on Install for 120 s.",
            "[1:2:1228/055514.000:FERROW_WARNING:helper.cc:9] no flush",
        ]
        late = ["[1:2:1228/055515.000:VERBOSE2:b.cc:2] line %02d" % i
                for i in range(20)]
        with open(log, "w") as f:
            f.write("\n".join(early + late) + "\n")
        d.log_path = lambda system: log
        d.history = lambda system: []
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            d.show_logs(True)
        said = out.getvalue()
        self.assertIn("errors and warnings of %s before its end (2)" % log,
                      said)
        for line in early[1:] + late:
            self.assertEqual(said.count(line), 1, line)
        self.assertNotIn("Install starts", said)

    def test_a_read_whose_start_failed_is_tried_once_more(self):
        for failure, text in FAILURES:
            for name, action, answer, command in self.reads():
                with self.subTest(read=name, failure=failure):
                    self.failing(1, command[-1], text)
                    ok, said, got = self.step(self.scenario(), action)
                    self.assertTrue(ok, said)
                    self.assertEqual(answer, got, said)
                    self.assertEqual(2, self.starts(command), said)
                    self.assertIn("Wine did not start it; once more", said)

    def test_a_read_that_never_starts_fails_its_step_named(self):
        for failure, text in FAILURES:
            for name, action, _, command in self.reads():
                with self.subTest(read=name, failure=failure):
                    self.failing(99, command[-1], text)
                    ok, said, _ = self.step(self.scenario(), action)
                    self.assertFalse(ok, said)
                    self.assertIn("FAILED in step 9", said)
                    self.assertIn("Wine did not start it, twice: `%s` exited "
                                  "with 1" % demo.command_text(command), said)
                    self.assertIn(" and no output" if text is None else
                                  LOADER_LINE.strip(), said)
                    self.assertEqual(2, self.starts(command), said)

    def test_a_failing_query_that_started_is_read_as_it_answered(self):
        d = self.scenario()
        self.failing(0)
        ok, said, got = self.step(d, lambda d: (d.reg_exists(MISSING),
                                                d.reg_value(KEY, "other")))
        self.assertTrue(ok, said)
        self.assertEqual((False, None), got)
        self.assertEqual(1, self.starts(
            ["wine-run", "reg", "query", MISSING, "/reg:32"]))
        self.assertEqual(1, self.starts(
            ["wine-run", "reg", "query", KEY, "/v", "other", "/reg:32"]))
        self.assertNotIn("once more", said)

    def test_a_tool_that_changes_state_is_started_once(self):
        app_key = "HKCU\\%s\\Clients\\%s" % (demo.UPDATER_KEY, APP_ID)

        def trusted(d):
            d.trusted_ca = "Z:/ca.der"
            return d

        cases = [
            ("an install", "exit_code_probe.exe",
             lambda d: d.as_user("C:\\tagged.exe", "--silent", system=True),
             ["wine-run", os.path.join(self.build, "brisel", "updater",
                                       "main", "exit_code_probe.exe"),
              "C:\\tagged.exe", "--silent"],
             "no exit code from C:\\tagged.exe: `wine-run exit_code_probe.exe "
             "C:\\tagged.exe --silent` exited with 1 and no output", None),
            ("the CA's removal", "remove",
             lambda d: trusted(d).stop_service(),
             ["wine-run", os.path.join(self.build, "components", "winhttp",
                                       "winhttp_trust_test_ca.exe"),
              "remove", "Z:/ca.der"],
             "`wine-run winhttp_trust_test_ca.exe remove Z:/ca.der` exited "
             "with 1 and no output",
             # The service is stopped all the same.
             ["service", "stop", os.path.join(self.work, "service")]),
            ("the application key's delete", "delete",
             lambda d: d.remove_app_traces(),
             ["wine-run", "reg", "delete", app_key, "/f", "/reg:32"],
             "left in the registry: `wine-run reg delete %s /f /reg:32` "
             "exited with 1 and no output" % app_key, None),
        ]
        for name, only, action, command, named, also in cases:
            with self.subTest(tool=name):
                self.registry({app_key: {"pv": "1.0.0.0"}})
                self.failing(1, only)
                ok, said, _ = self.step(self.scenario(), action)
                self.assertFalse(ok, said)
                self.assertIn(named, said)
                self.assertEqual(1, self.starts(command), said)
                self.assertNotIn("once more", said)
                if also:
                    self.assertEqual(1, self.starts(also), said)

    def test_a_hung_tool_fails_its_step_in_time(self):
        open(os.path.join(self.fake, "hanging"), "w").close()
        demo.Clock.limit(6, 0)
        d = self.scenario()
        started = time.monotonic()
        ok, said, _ = self.step(d, lambda d: d.reg_exists(KEY))
        self.assertFalse(ok, said)
        self.assertLess(time.monotonic() - started, 30, said)
        self.assertIn("wine-run did not end within", said)
        self.assertIn("what was left of the run's time limit", said)

    def test_a_run_whose_wine_never_starts_ends_in_failed_steps(self):
        self.failing(99)
        env = dict(os.environ, WINEPREFIX=self.prefix)
        try:
            result = subprocess.run(
                [sys.executable, "-B", os.path.join(HERE, "demo.py"),
                 "--no-build", "--build-dir", self.build, "--prefix",
                 self.prefix, "--clean-up", "--work-dir", self.work,
                 "--time-limit", "300"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, timeout=120)
        except subprocess.TimeoutExpired as e:
            self.fail("the run did not end within 120 s: %s" % e.stdout)
        said = result.stdout + result.stderr
        self.assertEqual(1, result.returncode, said)
        self.assertNotIn("Traceback", said)
        self.assertIn("FAILED in step 0", said)
        self.assertIn("FAILED in step 6", said)
        self.assertIn("`wine-run cmd /c echo %LOCALAPPDATA%` exited with 1 "
                      "and no output", said)
        self.assertIn("[7] summary", said)
        self.assertIn("steps done", said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
