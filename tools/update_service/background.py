"""A server process of a state directory, started in the background and
stopped again: the local update service and the network test server both run
this way. The process is in a session of its own, so the caller's terminal
or test runner never waits on it; it tells that it serves by writing its
ready file whole (os.replace).
"""

import os
import signal
import subprocess
import sys
import time


def start(state_dir, name, command, ready_file, wait_seconds=20):
    """Starts `command`, logging to STATE/NAME.log, its pid in
    STATE/NAME.pid; 0 once `ready_file` exists, 1 when it does not come."""
    stop(state_dir, name)
    if os.path.exists(ready_file):
        os.remove(ready_file)
    log_path = os.path.join(state_dir, name + ".log")
    with open(log_path, "a") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log,
                                   start_new_session=True)
    with open(os.path.join(state_dir, name + ".pid"), "w") as pid:
        pid.write(str(process.pid))
    deadline = time.monotonic() + wait_seconds
    while time.monotonic() < deadline:
        if os.path.exists(ready_file):
            return 0
        if process.poll() is not None:
            break
        time.sleep(0.05)
    sys.stderr.write("%s did not start; see %s\n" % (name, log_path))
    return 1


def command_line(pid):
    """The arguments `pid` was started with; None once it is gone (or a
    zombie, which has none)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if not data:
        return None
    return [arg.decode(errors="replace") for arg in data.split(b"\0")[:-1]]


def end(pid, is_ours, wait_seconds=10):
    """Ends `pid` while `is_ours(its arguments)` holds (asked first, killed
    after `wait_seconds`), and waits for it to be gone. A pid that another
    process has taken over meanwhile is left alone."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        args = command_line(pid)
        if args is None or not is_ours(args):
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait_seconds
        while time.monotonic() < deadline:
            args = command_line(pid)
            if args is None or not is_ours(args):
                return
            time.sleep(0.05)


def stop(state_dir, name):
    """Ends the process that `start` left in STATE/NAME.pid, if any, and
    waits for it to be gone. Only a process whose arguments name STATE is
    taken for it: the pid of one that ended long ago may be another's."""
    pid_file = os.path.join(state_dir, name + ".pid")
    if not os.path.exists(pid_file):
        return 0
    with open(pid_file) as f:
        text = f.read().strip()
    os.remove(pid_file)
    if text.isdigit():
        end(int(text), lambda args: state_dir in args[1:])
    return 0
