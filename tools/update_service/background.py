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


def stop(state_dir, name):
    """Ends the process that `start` left in STATE/NAME.pid, if any."""
    pid_file = os.path.join(state_dir, name + ".pid")
    if not os.path.exists(pid_file):
        return 0
    with open(pid_file) as f:
        text = f.read().strip()
    os.remove(pid_file)
    if text.isdigit():
        try:
            os.kill(int(text), signal.SIGTERM)
        except ProcessLookupError:
            pass
    return 0
