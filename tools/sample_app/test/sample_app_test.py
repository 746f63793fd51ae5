#!/usr/bin/python3
"""The sample application's installer and uninstaller in both scopes: each
version installs its files and its version value, a second version replaces
the first whole, the uninstaller leaves neither; bad arguments change
nothing.

  sample_app_test.py --wine WINE --v1 EXE --v2 EXE
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
APP_ID = "{5B1C7A30-2E4D-4F8A-9C61-0E2D3A4B5C99}"
CLIENTS = "Software\\Brackenfold\\Update\\Clients\\" + APP_ID


def wine(*args, env=None):
    return subprocess.run([ARGS.wine, *args], capture_output=True, text=True,
                          env=env, timeout=120)


def to_unix(windows_path):
    out = subprocess.run(["winepath", "-u", windows_path], capture_output=True,
                         text=True, timeout=60,
                         env=os.environ).stdout.strip()
    return out


def reg_value(root, name):
    """The value in the 32-bit view, or None where the key or value is
    missing."""
    result = wine("reg", "query", root + "\\" + CLIENTS, "/v", name,
                  "/reg:32")
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[2].strip()
    return None


def known_folder(system):
    variable = "ProgramFiles" if system else "LOCALAPPDATA"
    out = wine("cmd", "/c", "echo", "%" + variable + "%").stdout.strip()
    return out + "\\Brackenfold Sample " + APP_ID


class SampleAppTest(unittest.TestCase):

    def setUp(self):
        self.package = {}
        self.work = tempfile.mkdtemp()
        # Each version's package: the program and a file of its own.
        for name, exe in (("1", ARGS.v1), ("2", ARGS.v2)):
            folder = os.path.join(self.work, name)
            os.makedirs(os.path.join(folder, "data"))
            shutil.copy(exe, folder)
            with open(os.path.join(folder, "data", "v%s.txt" % name), "w") as f:
                f.write("version %s\n" % name)
            self.package[name] = os.path.join(folder, "sample_app.exe")

    def tearDown(self):
        shutil.rmtree(self.work)

    @classmethod
    def tearDownClass(cls):
        # Whatever a failed case left in the shared test prefix.
        for system, root in ((False, "HKCU"), (True, "HKLM")):
            wine("reg", "delete", root + "\\" + CLIENTS, "/f", "/reg:32")
            shutil.rmtree(to_unix(known_folder(system)), ignore_errors=True)

    def run_app(self, exe, *args, system):
        env = dict(os.environ, BKFDUpdateIsMachine="1" if system else "0")
        return wine(exe, *args, "--app-id=" + APP_ID, env=env)

    def test_install_update_uninstall_in_both_scopes(self):
        for system, root in ((False, "HKCU"), (True, "HKLM")):
            with self.subTest(system=system):
                installed = to_unix(known_folder(system))
                result = self.run_app(self.package["1"], "--install",
                                      system=system)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(reg_value(root, "pv"), "1.0.0.0")
                self.assertEqual(reg_value(root, "name"), "Brackenfold Sample")
                self.assertTrue(os.path.isfile(
                    os.path.join(installed, "data", "v1.txt")))

                result = self.run_app(self.package["2"], "--install",
                                      system=system)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(reg_value(root, "pv"), "2.0.0.0")
                # The new version replaced the old one whole.
                self.assertFalse(os.path.exists(
                    os.path.join(installed, "data", "v1.txt")))
                self.assertTrue(os.path.isfile(
                    os.path.join(installed, "data", "v2.txt")))
                version = wine(os.path.join(installed, "sample_app.exe"),
                               "--version")
                self.assertEqual(version.stdout.strip(), "2.0.0.0")

                # The installed program uninstalls itself.
                result = self.run_app(
                    os.path.join(installed, "sample_app.exe"), "--uninstall",
                    system=system)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNone(reg_value(root, "pv"))
                self.assertFalse(os.path.exists(installed))

    def test_bad_arguments_change_nothing(self):
        for args in ([], ["--install", "--uninstall"], ["--frobnicate"],
                     ["--install", "--app-id=..\\..\\Windows"],
                     ["--install", "--app-id={not-a-guid}"]):
            with self.subTest(args=args):
                result = wine(self.package["1"], *args)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage", result.stderr)
        self.assertIsNone(reg_value("HKCU", "pv"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--v1", required=True)
    parser.add_argument("--v2", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
