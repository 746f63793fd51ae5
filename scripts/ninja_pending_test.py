#!/usr/bin/env python3
"""ninja_pending.sh on a real Ninja build of a small project: a program
from C sources that a glob finds and a file that a custom command makes. It answers "left to
do" after a source is touched and after the custom command's input changed
or its output went, whatever NINJA_STATUS the caller has, and "nothing"
only once the build is done.

usage: ninja_pending_test.py CMAKE
"""
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PENDING = os.path.join(HERE, "ninja_pending.sh")
CMAKE = None

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(pending C)
# A glob that CMake checks at every build, as the tree's are.
file(GLOB sources CONFIGURE_DEPENDS *.c)
add_executable(hello ${sources})
add_custom_command(OUTPUT made.txt
                   COMMAND ${CMAKE_COMMAND} -E copy
                           ${CMAKE_CURRENT_SOURCE_DIR}/input.txt made.txt
                   DEPENDS input.txt)
add_custom_target(made ALL DEPENDS made.txt)
"""


class NinjaPendingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls._tmp.name, "src")
        cls.build = os.path.join(cls._tmp.name, "build")
        os.mkdir(cls.src)
        for name, text in (("CMakeLists.txt", PROJECT),
                           ("hello.c", "int main(void) { return 0; }\n"),
                           ("input.txt", "one\n")):
            with open(os.path.join(cls.src, name), "w") as f:
                f.write(text)
        subprocess.run([CMAKE, "-S", cls.src, "-B", cls.build, "-G", "Ninja"],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def pending(self, ninja_status=None):
        env = dict(os.environ)
        env.pop("NINJA_STATUS", None)
        if ninja_status is not None:
            env["NINJA_STATUS"] = ninja_status
        r = subprocess.run([PENDING, self.build], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env,
                           timeout=120)
        self.assertEqual("", r.stdout)
        return r.returncode, r.stderr

    def build_all(self):
        subprocess.run([CMAKE, "--build", self.build], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        self.assertEqual((0, ""), self.pending())

    def touch(self, name):
        os.utime(os.path.join(self.src, name))

    def assert_left(self, expected_step):
        for status in (None, "", "[%f/%t] ", "%e "):
            code, err = self.pending(status)
            self.assertEqual(1, code, (status, err))
            self.assertIn("build steps left to do", err)
            self.assertIn(expected_step, err, status)

    def test_each_kind_of_step_left_is_seen(self):
        self.assert_left("Linking C executable hello")
        self.build_all()

        self.touch("hello.c")
        self.assert_left("Building C object")
        self.build_all()

        with open(os.path.join(self.src, "input.txt"), "w") as f:
            f.write("two\n")
        self.touch("input.txt")
        self.assert_left("Generating made.txt")
        self.build_all()

        os.remove(os.path.join(self.build, "made.txt"))
        self.assert_left("Generating made.txt")
        self.build_all()

    def test_no_build_directory_is_no_answer(self):
        missing = os.path.join(self._tmp.name, "missing")
        r = subprocess.run([PENDING, missing], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(2, r.returncode, r.stderr)


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    CMAKE = sys.argv.pop()
    unittest.main()
