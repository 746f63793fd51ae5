#!/usr/bin/python3
"""What a test that runs in a prefix of its own (build/wine/prefix.sh run)
can count on, shown with the local update service as the end-to-end test
and the feature-flag program test start it:
- the service does not outlive the test: not when CTest kills the test at
  its time-out (SIGKILL to the test's process and every process below it,
  which the service, in a session of its own, no longer is), and not when
  the test ends without stopping it (a crash);
- a rerun started right after a run of the same test keeps its own Wine
  server: the run before's watcher does not stop it.
Each case starts a real service on a free port through the wrapper.

  prefix_run_test.py --prefix-sh FILE --template DIR --prefix DIR --keys DIR
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "..", "update_service.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import background  # noqa: E402

ARGS = None
# How long the port of a service that has gone may still listen.
PORT_CLOSE_SECONDS = 10


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listens(port):
    with socket.socket() as probe:
        probe.settimeout(5)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            # The command name in parentheses may hold spaces.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def tree(root):
    """`root` and every process below it, as CTest finds them."""
    found = [root]
    for pid in found:
        found.extend(int(name) for name in os.listdir("/proc")
                     if name.isdigit() and parent_of(int(name)) == pid)
    return found


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def wine_servers(prefix):
    """The pids of the Wine servers of `prefix`."""
    found = set()
    for name in os.listdir("/proc"):
        args = background.command_line(int(name)) if name.isdigit() else None
        if not args or not os.path.basename(args[0]).startswith("wineserver"):
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if ("WINEPREFIX=" + prefix).encode() in environ:
            found.add(int(name))
    return found


def watchers_of(wrapper_pid):
    """The watchers that the run of `wrapper_pid` left."""
    return [int(name) for name in os.listdir("/proc") if name.isdigit() and
            (background.command_line(int(name)) or [])[3:5] ==
            ["watcher", str(wrapper_pid)]]


class PrefixRunTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.state = os.path.join(self.work, "state")
        self.port = free_port()
        self.wrapper = None

    def tearDown(self):
        if self.wrapper and self.wrapper.poll() is None:
            self.wrapper.kill()
            self.wrapper.wait()
        # Whatever a failed case left.
        subprocess.run([sys.executable, SERVICE, "stop", self.state],
                       stdin=subprocess.DEVNULL, capture_output=True)
        subprocess.run(["rm", "-rf", self.work])

    def start_run(self, then):
        """A run of the prefix wrapper whose command starts the service and
        says so, then runs the shell command `then`; answers the service's
        pid."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("UPDATE_SERVICE_STATE", "WINHTTP_TEST_SERVER_INFO",
                            "ZEMBLA_TEST_RUN")}
        command = ('"$0" "$1" start "$2" --keys "$3" --port "$4" '
                   '--lifetime 900 && echo serving && ' + then)
        self.wrapper = subprocess.Popen(
            [ARGS.prefix_sh, "run", ARGS.template, "unused", ARGS.prefix,
             "--", "sh", "-c", command, sys.executable, SERVICE, self.state,
             ARGS.keys, str(self.port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=env, text=True)
        output = []
        for line in self.wrapper.stdout:
            output.append(line)
            if line.strip() == "serving":
                break
        self.assertEqual(output[-1:], ["serving\n"], "".join(output))
        with open(os.path.join(self.state, "service.pid")) as f:
            pid = int(f.read())
        self.assertTrue(listens(self.port))
        return pid

    def assert_gone(self, pid, seconds):
        self.assertTrue(wait_for(lambda: background.command_line(pid) is None,
                                 seconds),
                        "the service (pid %d) outlived its run" % pid)
        # The threads of a process that is ended go one by one: the first
        # to go takes its memory, and with it the command line, while
        # another still holds the listening socket for a few milliseconds
        # (longer under load).
        self.assertTrue(wait_for(lambda: not listens(self.port),
                                 PORT_CLOSE_SECONDS),
                        "port %d still listened %d s after its service "
                        "(pid %d) had gone" % (self.port, PORT_CLOSE_SECONDS,
                                               pid))

    def test_a_run_killed_at_its_time_out_takes_its_service_along(self):
        pid = self.start_run("sleep 600")
        # The service is in a session of its own, outside the test's
        # process tree: CTest's kill does not reach it.
        self.assertNotIn(pid, tree(self.wrapper.pid))
        for process in tree(self.wrapper.pid):
            try:
                os.kill(process, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.wrapper.wait()
        # The wrapper's watcher acts within a second or two.
        self.assert_gone(pid, 30)

    def test_a_run_that_ends_without_stopping_it_takes_it_along(self):
        pid = self.start_run("exit 3")
        self.wrapper.stdout.read()
        self.assertEqual(self.wrapper.wait(), 3)
        # Gone once the run has returned.
        self.assert_gone(pid, 0)


    def test_a_rerun_keeps_its_own_server(self):
        env = dict(os.environ, WINEDEBUG="-all")
        first = subprocess.Popen(
            [ARGS.prefix_sh, "run", ARGS.template, "unused", ARGS.prefix,
             "--", "sh", "-c", "echo started; read line; exit 0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.assertEqual(first.stdout.readline(), "started\n")
        watchers = watchers_of(first.pid)
        self.assertEqual(len(watchers), 1)
        first.stdin.close()
        first.stdout.read()
        self.assertEqual(first.wait(), 0)
        # At once, as CTest reruns a failed test.
        self.wrapper = subprocess.Popen(
            [ARGS.prefix_sh, "run", ARGS.template, "unused", ARGS.prefix,
             "--", "sh", "-c", "echo started && exec sleep 600"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env,
            text=True)
        self.assertEqual(self.wrapper.stdout.readline(), "started\n")
        servers = wine_servers(os.path.abspath(ARGS.prefix))
        self.assertTrue(servers)
        # Once the first run's watcher is done, the rerun's server is still
        # the one it started.
        self.assertTrue(wait_for(lambda: not any(
            background.command_line(pid) for pid in watchers), 60))
        self.assertEqual(wine_servers(os.path.abspath(ARGS.prefix)),
                         servers)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--prefix-sh", "--template", "--prefix", "--keys"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
