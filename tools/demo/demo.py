#!/usr/bin/python3
"""The product end to end, step by step: builds what it needs, makes a new
Wine prefix, starts the local update service and then installs, updates and
uninstalls a sample application with the updater, in the user scope and in
the system scope, checking and showing what a person would look at.

  demo.py [--build-dir DIR] [--port PORT] [--no-build]
  demo.py --no-build --build-dir DIR --prefix PREFIX --clean-up
          [--time-limit SECONDS] [--scope user|system] [--work-dir WORK]
      the same scenario in an existing prefix (the CTest tests), with an
      application id of its own, everything it made removed at the end;
      with --time-limit the run ends within that time, the steps it could
      not finish failed and everything cleaned up; with --scope in one
      scope only, and with --work-dir its service's state and its files in
      WORK, so that runs of one build directory can go on at once (each
      serving the port in a network of its own)
  demo.py --screenshot PNG [--build-dir DIR] [--no-build]
      the interactive install instead: the progress dialog on a virtual
      display, saved as PNG once the install has finished

Exit code 0 only when every step did what it should. A step that fails says
what it expected, or the command that failed with its exit code and output,
and shows the end of the updater's log. No step waits without end: every
program it runs and every state it waits for has a bound, and a program that
does not end within it fails the step. Every Wine tool runs inside a step,
the clean-up's too; one that only reads and that Wine failed to start at all
is started once more.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
SERVICE = os.path.join(ROOT, "tools", "update_service", "update_service.py")
TAGGER = os.path.join(ROOT, "brisel", "updater", "tag", "test",
                      "tag_fixtures.py")
DEFAULT_APP_ID = "{B7C9E2A4-5D3F-4E61-9A28-0C1D2E3F4A5B}"
APP_NAME = "Brackenfold Sample"
UPDATER_APP_ID = "{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}"
UPDATER_KEY = "Software\\Brackenfold\\Update"
UPDATER_DIR = "Brackenfold\\QuorviaUpdater"
# Every service and COM server of the updater carries this name.
UPDATER_NAME = "QuorviaUpdater"
# Files an uninstalled updater leaves in its directory.
LOG_SUFFIXES = (".log", ".jsonl", ".old")

# Debian's python3, which has the packages the service uses.
PYTHON3 = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# How long a Wine tool (reg, cmd, winepath...) and a program of the product
# (an install, a wake, an uninstall) may take before the step fails: far
# beyond what they take on a loaded 2-core machine (seconds, and a minute).
TOOL_SECONDS = 120
PROGRAM_SECONDS = 600
# Of a run's time limit, the part kept for the clean-up after the steps.
CLEAN_UP_SECONDS = 150


class StepFailed(Exception):
    pass


def say(text=""):
    print(text, flush=True)


class Clock:
    """The run's time limit: the time by which the steps must be done, and
    the later one by which the clean-up must be; none without a limit."""

    steps_end = None
    end = None

    @classmethod
    def limit(cls, seconds, clean_up_seconds):
        now = time.monotonic()
        cls.end = now + seconds
        cls.steps_end = now + max(seconds - clean_up_seconds, seconds / 2)

    @classmethod
    def cleaning_up(cls):
        cls.steps_end = cls.end

    @classmethod
    def steps_over(cls):
        return cls.steps_end is not None and time.monotonic() > cls.steps_end

    @classmethod
    def bound(cls, seconds):
        """(`seconds`, or what is left of the run if less (at least a few
        seconds, so that a clean-up still tries), and whether the limit
        cut it)."""
        if cls.steps_end is None:
            return seconds, False
        left = max(5.0, cls.steps_end - time.monotonic())
        return (left, True) if left < seconds else (seconds, False)


def prefix_processes(prefix):
    """The processes running in Wine prefix `prefix`, Wine's own included:
    (pid, command line) pairs."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("WINEPREFIX=" + prefix).encode() not in \
                        f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(
                    errors="replace").strip()
        except OSError:
            continue
        if command:
            found.append((pid, command))
    return found


def text_of(data):
    """Output as text, its line ends as Python's text mode reads them."""
    return data.decode(errors="replace").replace("\r\n", "\n").replace(
        "\r", "\n")


def command_text(args):
    """A command as a failure names it: each path by its file's name."""
    return " ".join(
        os.path.basename(a) if re.match(r"^(Z:)?/[^/]+/", a) else a
        for a in args)


def describe_result(args, result):
    """What a command that failed answered: its exit code and the end of
    its output."""
    output = (result.stdout[-2000:] + result.stderr[-2000:]).strip()
    return "`%s` exited with %d%s" % (
        command_text(args), result.returncode,
        ":\n" + output if output else " and no output")


# The lines Wine writes when it could not start a program at all: its
# loader's, and those of the start program it hands such a program to.
WINE_START_FAILURE = re.compile(
    r"^(wine: failed to start |wine: failed to load start\.exe|"
    r"Application could not be started|ShellExecuteEx failed)")


# The updater's log lines of a problem: LOG(ERROR) and LOG(WARNING), and
# those of the maker's layer.
LOG_PROBLEM = re.compile(r":(FERROW_)?(ERROR|WARNING|FATAL):")


def failed_start(result):
    """Whether Wine failed to start the program at all: a failing exit with
    no output, or with Wine's own start failure alone (docs/wine-gaps.md,
    "Process start"). Such a start had no effect."""
    return result.returncode != 0 and all(
        WINE_START_FAILURE.match(line)
        for line in (result.stdout + "\n" + result.stderr).splitlines()
        if line.strip())


# The pause before a read that Wine failed to start is tried once more.
RETRY_PAUSE_SECONDS = 1.0


def query(args, env=None, check=False, timeout=TOOL_SECONDS):
    """Runs a tool that only reads state (a query, a probe) and answers its
    result, its output not shown. A start that Wine failed is tried once
    more after a short pause, and said so; a second one, and with `check`
    any failing exit, fails the step with the command, its exit code and
    its output. Anything else is the caller's to read (a failing query may
    mean that what it asked for is not there). Never for a tool that
    changes state: its failed start may not be tried again blindly."""
    for attempt in (1, 2):
        result = run(args, env=env, check=False, timeout=timeout, quiet=True)
        if not failed_start(result):
            break
        if attempt == 2:
            raise StepFailed("Wine did not start it, twice: " +
                             describe_result(args, result))
        say("      %s: Wine did not start it; once more" %
            describe_result(args, result).replace("\n", " "))
        time.sleep(RETRY_PAUSE_SECONDS)
    if check and result.returncode != 0:
        raise StepFailed(describe_result(args, result))
    return result


def run(args, env=None, check=True, timeout=TOOL_SECONDS, quiet=False):
    timeout, cut = Clock.bound(timeout)
    # The output goes to files, not pipes: a Wine program that needs the
    # desktop while none runs starts the desktop's process, which inherits
    # its output handles and stays until the prefix's last window user has
    # gone; through a pipe the step would wait for that process too.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            returncode = subprocess.run(args, stdout=out, stderr=err, env=env,
                                        timeout=timeout,
                                        stdin=subprocess.DEVNULL).returncode
        except subprocess.TimeoutExpired as e:
            prefix = (env or os.environ).get("WINEPREFIX")
            running = prefix_processes(prefix) if prefix else []
            raise StepFailed("%s did not end within %d s%s: %s%s" % (
                os.path.basename(args[0]) if args else "?", timeout,
                " (what was left of the run's time limit)" if cut else "",
                " ".join(os.path.basename(a) for a in args[:4]),
                "".join("\n  running then: %s %s" % (pid, command[:160])
                        for pid, command in running))) from e
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(
            args, returncode, text_of(out.read()), text_of(err.read()))
    if check and result.returncode != 0:
        raise StepFailed(describe_result(args, result))
    if not quiet and result.stdout.strip():
        for line in result.stdout.strip().splitlines()[-20:]:
            say("      " + line)
    return result


def wait_until(predicate, timeout, what):
    """Waits for the state itself, not for a time: the run may be slow under
    load."""
    timeout, cut = Clock.bound(timeout)
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise StepFailed("waited %d s for %s%s" % (
                timeout, what,
                " (what was left of the run's time limit)" if cut else ""))
        time.sleep(0.5)


def parse_reg_export(text):
    """The keys of a `reg export` file: {key path: {value name: data}}, the
    data as written ("text" in quotes, dword:..., hex:...)."""
    keys = {}
    current = None
    pending = ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\") and not line.startswith("["):
            pending = line[:-1]
            continue
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
        elif current is not None and "=" in line:
            match = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
            if match:
                name = match.group(1)
                name = "" if name == "@" else name[1:-1].replace("\\\\", "\\")
                data = match.group(2)
                if data.startswith('"') and data.endswith('"'):
                    data = data[1:-1].replace('\\"', '"').replace("\\\\", "\\")
                current[name] = data
    return keys


class Demo:

    def __init__(self, build, port, prefix=None, app_id=DEFAULT_APP_ID,
                 work=None):
        self.build = os.path.abspath(build)
        self.port = port
        self.own_prefix = prefix is None
        self.prefix = os.path.abspath(prefix or os.path.join(self.build,
                                                             "demo_prefix"))
        if work:
            self.state = os.path.join(os.path.abspath(work), "service")
            self.work = os.path.join(os.path.abspath(work), "work")
        else:
            self.state = os.path.join(self.build, "demo_service")
            self.work = os.path.join(self.build, "demo_work")
        self.app_id = app_id
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        self.wine_run = os.path.join(self.build, "wine-run")
        self.trusted_ca = None
        self.log_marks = {}
        self._windows_env = {}

    # Running programs.
    def target(self, *parts):
        return os.path.join(self.build, *parts)

    def wine(self, *args, check=True, quiet=False, timeout=TOOL_SECONDS,
             env=None):
        return run([self.wine_run, *args], env=env or self.env, check=check,
                   quiet=quiet, timeout=timeout)

    def read(self, *args, check=False):
        """Runs a Wine tool that only reads state, as `query` does."""
        return query([self.wine_run, *args], env=self.env, check=check)

    def as_user(self, *args, system, env=None, timeout=PROGRAM_SECONDS):
        """Runs a program as the scope's user (non-elevated for the user
        scope: every Wine process starts elevated) and answers its whole
        exit code, once it and every process it started have ended. A
        program that Wine could not start although its file is there is
        started once more, and said so; anything else it answers counts."""
        probe = self.target("brisel", "updater", "main", "exit_code_probe.exe")
        chain = [probe]
        if not system:
            chain.append("Z:" + self.target("tools", "run_non_elevated",
                                            "run_non_elevated.exe"))
        for attempt in (1, 2):
            result = self.wine(*chain, *args, check=False, quiet=True,
                               timeout=timeout, env=env)
            failure = self.start_failure(result, args[0])
            if not failure or attempt == 2:
                break
            say("      %s; started once more" % failure)
        match = re.search(r"exit code: (-?\d+)", result.stdout)
        if not match:
            raise StepFailed("no exit code from %s: %s" % (
                os.path.basename(args[0]),
                describe_result([self.wine_run, *chain, *args], result)))
        for line in result.stdout.splitlines():
            if line.strip() and not line.startswith("exit code:"):
                say("      " + line.rstrip())
        code = int(match.group(1))
        if code != 0:
            for line in result.stderr.strip().splitlines()[-5:]:
                say("      (stderr) " + line.rstrip())
        return code

    def start_failure(self, result, program):
        """What says that Wine could not start `program` at all, when its
        file is there (a failure to start a process, not anything the
        program did): the probe's or run_non_elevated's own report of a
        failed CreateProcess. None otherwise."""
        match = (re.search(r"^run_non_elevated: cannot start .* \(error "
                           r"(\d+)\)$", result.stderr, re.MULTILINE)
                 if re.search(r"^exit code: 255$", result.stdout,
                              re.MULTILINE) else
                 None if "exit code:" in result.stdout else
                 re.search(r"^cannot start: (\d+)$", result.stderr,
                           re.MULTILINE))
        # A program that is not there (error 2 or 3) is the product's
        # failure, never Wine's.
        if not match or match.group(1) in ("2", "3"):
            return None
        path = program if program.startswith("/") else self.unix(program)
        if not os.path.isfile(path):
            return None
        return ("Wine could not start %s (error %s) though it is there" %
                (os.path.basename(path), match.group(1)))

    def windows_env(self, name):
        # Read once: the folders do not move during a run.
        cached = self._windows_env.get(name)
        if cached is None:
            args = ("cmd", "/c", "echo", "%" + name + "%")
            result = self.read(*args, check=True)
            cached = result.stdout.strip()
            if not cached or "%" in cached:
                raise StepFailed("no folder %%%s%%: %s" % (
                    name, describe_result([self.wine_run, *args], result)))
            self._windows_env[name] = cached
        return cached

    def unix(self, windows_path):
        return query(["winepath", "-u", windows_path], env=self.env,
                     check=True).stdout.strip()

    def updater_processes(self):
        """This prefix's running updater processes (the servers that a wake
        or an install starts end by themselves once idle) and uninstall
        scripts."""
        # The uninstall script goes on deleting the install directory after
        # the updater has ended (under Wine for some thirty seconds:
        # docs/wine-gaps.md, "Command scripts"); nothing may be installed
        # there meanwhile.
        return [command for _, command in prefix_processes(self.prefix)
                if "updater.exe" in command.lower() or
                "uninstall.cmd" in command.lower()]

    def dialog_window(self, display):
        """The X window of the installer's dialog, by its title."""
        tree = run(["xwininfo", "-display", display, "-root", "-tree"],
                   check=False, quiet=True).stdout
        match = re.search(r'^\s*(0x[0-9a-f]+) "[^"]* Installer":', tree,
                          re.MULTILINE)
        return match.group(1) if match else None

    def wait_for_updaters(self, timeout=300):
        wait_until(lambda: not self.updater_processes(), timeout,
                   "the updater's processes to end")

    # The registry.
    def reg_value(self, key, name, view="/reg:32"):
        result = self.read("reg", "query", key, "/v", name, view)
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == name:
                return parts[2].strip()
        return None

    def reg_exists(self, key, view="/reg:32"):
        return self.read("reg", "query", key, view).returncode == 0

    def reg_export(self, key, view=None):
        path = os.path.join(self.work, "export.reg")
        if os.path.exists(path):
            os.remove(path)
        result = self.read("reg", "export", key, "Z:" + path, "/y",
                           *([view] if view else []))
        if result.returncode != 0 or not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        text = (data.decode("utf-16", errors="replace")
                if data.startswith(b"\xff\xfe") else
                data.decode(errors="replace"))
        return parse_reg_export(text)

    def app_key(self, system, kind):
        return "%s\\%s\\%s\\%s" % (self.root_key(system), UPDATER_KEY, kind,
                                   self.app_id)

    # The updater's places.
    def root_key(self, system):
        return "HKLM" if system else "HKCU"

    def updater_dir(self, system):
        root = self.windows_env("ProgramFiles" if system else "LOCALAPPDATA")
        return root + "\\" + UPDATER_DIR

    def app_dir(self, system):
        root = self.windows_env("ProgramFiles" if system else "LOCALAPPDATA")
        return root + "\\" + APP_NAME + " " + self.app_id

    def installed_updaters(self, system):
        return sorted(glob.glob(os.path.join(
            self.unix(self.updater_dir(system)), "*", "updater.exe")))

    def installed_updater(self, system):
        found = self.installed_updaters(system)
        if not found:
            raise StepFailed("no installed updater.exe under " +
                             self.updater_dir(system))
        return found[-1]

    def updater_program(self, system):
        """The installed updater by its Windows path, as the wake task and
        a person start it (a program may compare its own path with its
        install directory)."""
        version = os.path.basename(os.path.dirname(
            self.installed_updater(system)))
        return "%s\\%s\\updater.exe" % (self.updater_dir(system), version)

    def scope_switch(self, system):
        return ["--system"] if system else []

    def com_classes(self, system):
        """The updater's COM classes in the scope: {CLSID: what serves it}
        (a local server's command line, or the service of its AppID)."""
        root = ("HKEY_LOCAL_MACHINE" if system else "HKEY_CURRENT_USER") + \
            "\\Software\\Classes"
        classes = self.reg_export(root + "\\CLSID")
        app_ids = self.reg_export(root + "\\AppID") if system else {}
        found = {}
        for key, values in classes.items():
            parts = key.split("\\")
            if len(parts) < 4 or parts[3].upper() != "CLSID" or \
                    len(parts) > 6:
                continue
            clsid = parts[4] if len(parts) > 4 else None
            if not clsid:
                continue
            if len(parts) == 6 and parts[5].lower() == "localserver32":
                command = values.get("", "")
                if UPDATER_DIR.lower() in command.lower():
                    found[clsid] = command
            elif len(parts) == 5 and "AppID" in values:
                service = app_ids.get(root + "\\AppID\\" + values["AppID"],
                                      {}).get("LocalService", "")
                if service.startswith(UPDATER_NAME):
                    found[clsid] = "service " + service
        return found

    def services(self):
        """The updater's services: {name: image path}."""
        root = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services"
        found = {}
        for key, values in self.reg_export(root).items():
            name = key[len(root) + 1:]
            if name.startswith(UPDATER_NAME) and "\\" not in name:
                found[name] = values.get("ImagePath", "")
        return found

    def wake_tasks(self, system):
        """The wake tasks in the Task Scheduler's store: the files of the
        scope's task folder."""
        folder = os.path.join(self.unix("C:\\windows\\system32\\Tasks"),
                              "Brackenfold" + ("System" if system else "User"))
        return [p for p in glob.glob(folder + "*/**", recursive=True)
                if os.path.isfile(p)]

    def history(self, system):
        path = os.path.join(self.unix(self.updater_dir(system)),
                            "updater_history.jsonl")
        events = []
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                for line in f:
                    try:
                        events.append(json.loads(line))
                    except ValueError:
                        pass
        return events

    def history_pairs(self, system, event_type):
        """(START, END or None) of each record pair of a type."""
        events = self.history(system)
        ends = {(e.get("processToken"), e.get("eventId")): e for e in events
                if e.get("eventType") == event_type and
                e.get("bound") == "END"}
        return [(e, ends.get((e.get("processToken"), e.get("eventId"))))
                for e in events if e.get("eventType") == event_type and
                e.get("bound") == "START"]

    def service_log(self):
        entries = []
        path = os.path.join(self.state, "log.jsonl")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                for line in f:
                    try:
                        entries.append(json.loads(line))
                    except ValueError:
                        pass
        return entries

    def expect(self, condition, text):
        if not condition:
            raise StepFailed("expected: " + text)
        say("      ok: " + text)

    def log_path(self, system):
        return os.path.join(self.unix(self.updater_dir(system)),
                            "updater.log")

    def mark_log(self, system):
        """Remembers where the scope's log ends, so that a failure shows the
        lines of its own step."""
        path = self.log_path(system)
        self.log_marks[system] = (os.path.getsize(path)
                                  if os.path.exists(path) else 0)

    def new_log(self, system):
        path = self.log_path(system)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            if os.path.getsize(path) >= self.log_marks.get(system, 0):
                f.seek(self.log_marks.get(system, 0))
            return f.read().decode(errors="replace")

    def show_logs(self, system):
        all_lines = self.new_log(system).splitlines()
        lines = all_lines[-20:]
        # What went wrong may lie well before the end (a call that timed out
        # minutes before the run ended): the step's errors and warnings too.
        flagged = [l for l in all_lines[:-20] if LOG_PROBLEM.search(l)]
        if flagged:
            say("    --- the errors and warnings of %s before its end "
                "(%d%s):" % (self.log_path(system), len(flagged),
                             ", the last 40" if len(flagged) > 40 else ""))
            for line in flagged[-40:]:
                say("      " + line[:300])
        if lines:
            say("    --- the end of %s:" % self.log_path(system))
            for line in lines:
                say("      " + line[:300])
        events = self.history(system)[-8:]
        if events:
            say("    --- the last events of its history:")
            for event in events:
                say("      " + describe_event(event))

    # Steps.
    def build_all(self, port_given):
        # The test configuration's telemetry gateway listens 10000 below
        # the update service's port.
        if port_given and not 10000 < self.port < 65536:
            raise StepFailed("--port must be between 10001 and 65535 (got "
                             "%d)" % self.port)
        run([os.path.join(ROOT, "scripts", "install_packages.sh")],
            timeout=7200)
        lines = run([os.path.join(ROOT, "scripts", "build_deps.sh")],
                    quiet=True, timeout=7200).stdout.strip().splitlines()
        deps = lines[-1]
        otel = [l.split("=", 1)[1] for l in lines
                if l.startswith("opentelemetry=")]
        # The test configuration: its own deployment keys, and its update
        # server the local update service.
        run(["cmake", "-S", ROOT, "-B", self.build, "-G", "Ninja",
             "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(
                 ROOT, "build", "toolchain-mingw64.cmake"),
             "-DCMAKE_BUILD_TYPE=Test", "-DZEMBLA_DEPS_PREFIX=" + deps,
             "-DZEMBLA_OPENTELEMETRY_PREFIX=" + (otel[0] if otel else ""),
             *(["-DBRISEL_TEST_UPDATE_SERVICE_PORT=%d" % self.port]
               if port_given else [])],
            quiet=True, timeout=7200)
        run(["cmake", "--build", self.build, "--target", "updater", "Vantrel",
             "sample_app_1_0_0_0", "sample_app_2_0_0_0", "run_non_elevated",
             "exit_code_probe",
             "update_service_make_patch",
             "winhttp_trust_test_ca", "bcryptprimitives_stub"], quiet=True,
            timeout=7200)
        say("      built in " + self.build)

    def stop_prefix(self):
        """Stops the server of the prefix this run made, with Wine's
        services and every process left in it, so that nothing of the demo
        outlives it."""
        prefix_sh = os.path.join(ROOT, "build", "wine", "prefix.sh")
        run([prefix_sh, "teardown", self.prefix], check=False, quiet=True)

    def new_prefix(self):
        prefix_sh = os.path.join(ROOT, "build", "wine", "prefix.sh")
        run([prefix_sh, "teardown", self.prefix], check=False, quiet=True)
        shutil.rmtree(self.prefix, ignore_errors=True)
        run([prefix_sh, "setup", self.prefix,
             self.target("bcryptprimitives.dll")], quiet=True,
            timeout=PROGRAM_SECONDS)
        say("      prefix " + self.prefix)

    def start_service(self):
        run([PYTHON3, SERVICE, "stop", self.state], check=False, quiet=True)
        shutil.rmtree(self.state, ignore_errors=True)
        # A service that a cut-short run of this build directory left on
        # the port (a killed demo, a test program's) is ended first.
        run([PYTHON3, SERVICE, "start", self.state, "--keys",
             self.target("test_deployment"), "--port", str(self.port),
             "--lifetime", "7200", "--reclaim", self.build])
        self.trusted_ca = "Z:" + os.path.join(self.state, "ca.der")
        self.wine(self.target("components", "winhttp",
                              "winhttp_trust_test_ca.exe"), "add",
                  self.trusted_ca)
        say("      https://localhost:%d/ (state %s)" % (self.port,
                                                      self.state))

    def stop_service(self):
        """Stops the service and takes its CA's trust back (which a failed
        removal leaves, so it fails the step)."""
        try:
            if self.trusted_ca:
                trusted, self.trusted_ca = self.trusted_ca, None
                self.wine(self.target("components", "winhttp",
                                      "winhttp_trust_test_ca.exe"), "remove",
                          trusted, quiet=True)
        finally:
            run([PYTHON3, SERVICE, "stop", self.state], check=False,
                quiet=True)

    def publish(self, version, patch=False):
        files = os.path.join(self.work, "package-" + version)
        shutil.rmtree(files, ignore_errors=True)
        os.makedirs(os.path.join(files, "data"))
        shutil.copy(self.target("tools", "sample_app", version,
                                "sample_app.exe"), files)
        with open(os.path.join(files, "data", "readme.txt"), "w") as f:
            f.write("%s %s\n" % (APP_NAME, version))
        args = [PYTHON3, SERVICE, "publish", self.state, "--app",
                self.app_id, "--version", version, "--files", files, "--run",
                "sample_app.exe",
                "--arguments=--install --app-id=" + self.app_id]
        if patch:
            args += ["--patches", "zucchini", "--make-patch",
                     "Z:" + self.target("tools", "update_service",
                                        "make_patch.exe"),
                     "--wine", self.wine_run]
        run(args, env=self.env, timeout=PROGRAM_SECONDS)

    def make_vantrel(self, system, interactive=False):
        directory = os.path.join(self.work, "vantrel-" +
                                 ("system" if system else "user"))
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        tag = "appguid=%s&appname=%s&needsadmin=%s" % (
            self.app_id, APP_NAME.replace(" ", "%20"),
            "true" if system else "false")
        answer = os.path.join(directory, "answer.txt")
        run([PYTHON3, TAGGER, "sign-exe",
             self.target("brisel", "updater", "win", "installer",
                         "Vantrel.exe"), directory, tag, answer])
        with open(answer) as f:
            verdict = f.read().strip()
        if verdict != "ok":
            raise StepFailed("tagging failed: " + verdict)
        say("      %s (tag %s)" % (os.path.join(directory, "tagged.exe"),
                                   tag))
        return os.path.join(directory, "tagged.exe")

    def app_version_on_disk(self, system):
        exe = os.path.join(self.unix(self.app_dir(system)), "sample_app.exe")
        if not os.path.isfile(exe):
            return None
        return self.read(self.app_dir(system) + "\\sample_app.exe",
                         "--version").stdout.strip()

    def app_readme(self, system):
        path = os.path.join(self.unix(self.app_dir(system)), "data",
                            "readme.txt")
        if not os.path.isfile(path):
            return None
        with open(path) as f:
            return f.read().strip()

    def install(self, system):
        vantrel = self.make_vantrel(system)
        try:
            code = self.as_user(vantrel, "--silent", system=system)
            outcome = "got %d" % code
        except StepFailed as e:
            code, outcome = None, str(e)
        if code != 0:
            raise StepFailed("expected: the tagged Vantrel exits 0 (%s)" %
                             outcome)
        self.expect(True, "the tagged Vantrel exits 0")
        self.wait_for_updaters()
        root = self.root_key(system)
        updater = self.installed_updater(system)
        self.expect(True, "the updater is installed: " + updater)
        # Once the updater's processes are gone its registration is
        # written; should one still be finishing it (the list of processes
        # is read from outside Wine), the key is waited for, and a late one
        # is said.
        clients = "%s\\%s\\Clients\\%s" % (root, UPDATER_KEY,
                                           UPDATER_APP_ID)
        if self.reg_value(clients, "pv") is None:
            start = time.monotonic()
            try:
                wait_until(lambda: self.reg_value(clients, "pv") is not None,
                           60, "the updater's own Clients key")
                say("      the Clients key came %.1f s after the updater's "
                    "processes had ended" % (time.monotonic() - start))
            except StepFailed:
                pass
        self.expect(self.reg_value(clients, "pv") is not None,
                    "the updater's own Clients key under " + root)
        pv = self.reg_value(self.app_key(system, "Clients"), "pv")
        self.expect(pv == "1.0.0.0",
                    "the application's Clients pv is 1.0.0.0 (got %s)" % pv)
        version = self.app_version_on_disk(system)
        self.expect(version == "1.0.0.0",
                    "the installed sample_app.exe is 1.0.0.0 (got %s)" %
                    version)
        self.expect(self.app_readme(system) == APP_NAME + " 1.0.0.0",
                    "its data file is 1.0.0.0's")

    def check_state(self, system):
        root = self.root_key(system)
        files = sorted(os.path.relpath(p, self.unix(self.app_dir(system)))
                       for p in glob.glob(os.path.join(
                           self.unix(self.app_dir(system)), "**"),
                           recursive=True) if os.path.isfile(p))
        say("    the application's files in %s: %s" % (self.app_dir(system),
                                                       ", ".join(files)))
        for kind in ("Clients", "ClientState"):
            mine = next(iter(self.reg_export(self.app_key(system, kind),
                                             "/reg:32").values()), None)
            say("    %s: %s" % (self.app_key(system, kind), mine))
            self.expect(mine is not None and
                        mine.get("pv") == "1.0.0.0",
                        "%s holds pv 1.0.0.0" % kind)
        tasks = self.wake_tasks(system)
        if tasks:
            say("    the wake task: " + ", ".join(tasks))
        else:
            # Wine's Task Scheduler refuses the task's principal and logon
            # trigger (docs/wine-gaps.md, "Task Scheduler"); setup goes on
            # without the task, as on a machine whose scheduler refuses it.
            say("    the wake task: none (Wine's Task Scheduler refuses it; "
                "see docs/wine-gaps.md)")
        classes = self.com_classes(system)
        say("    the updater's COM classes under %s\\Software\\Classes:" %
            root)
        for clsid, server in sorted(classes.items()):
            say("      %s  %s" % (clsid, server))
        self.expect(bool(classes), "the updater's COM classes are registered")
        if system:
            services = self.services()
            for name, image in sorted(services.items()):
                say("    service %s: %s" % (name, image))
            self.expect(len(services) >= 2,
                        "the updater's services are registered")
        installs = [(s, e) for s, e in self.history_pairs(system, "INSTALL")
                    if s.get("appId", "").lower() == self.app_id.lower()]
        say("    the event history (%s), the application's install:" %
            os.path.join(self.updater_dir(system), "updater_history.jsonl"))
        for start, end in installs[-1:]:
            say("      " + describe_event(start))
            say("      " + describe_event(end))
        self.expect(any(e and e.get("version") == "1.0.0.0"
                        for _, e in installs),
                    "the history holds the INSTALL of 1.0.0.0")

    def update(self, system):
        updater = self.updater_program(system)
        code = self.as_user(updater, "--wake", *self.scope_switch(system),
                            system=system)
        self.expect(code == 0, "updater --wake exits 0 (got %d)" % code)
        # The wake hands the update to the scope's server, which goes on
        # after the wake has ended.
        wait_until(lambda: self.reg_value(self.app_key(system, "Clients"),
                                          "pv") == "2.0.0.0",
                   300, "the application's pv to become 2.0.0.0")
        self.wait_for_updaters()
        self.expect(True, "the application's Clients pv is 2.0.0.0")
        version = self.app_version_on_disk(system)
        self.expect(version == "2.0.0.0",
                    "the installed sample_app.exe is 2.0.0.0 (got %s)" %
                    version)
        self.expect(self.app_readme(system) == APP_NAME + " 2.0.0.0",
                    "its data file is 2.0.0.0's")
        updates = [(s, e) for s, e in self.history_pairs(system, "UPDATE")
                   if e and e.get("nextVersion") == "2.0.0.0"]
        self.expect(any(e.get("result") == "SUCCESS" for _, e in updates),
                    "the history holds an UPDATE to 2.0.0.0 with result "
                    "SUCCESS")
        say("      " + describe_event(updates[-1][1]))
        # The bytes downloaded: the update's download event, which the
        # updater posts in its ping (its history keeps only the size and
        # digest of what it posts).
        downloads = [event for entry in self.service_log()
                     if isinstance(entry.get("request"), dict)
                     for app in entry["request"].get("apps", [])
                     if app.get("appid", "").lower() == self.app_id.lower()
                     for event in app.get("events", [])
                     if event.get("eventtype") == 14 and
                     event.get("nextversion") == "2.0.0.0"]
        self.expect(any(d.get("downloaded", 0) > 0 for d in downloads),
                    "the update's ping names the bytes downloaded")
        for d in downloads:
            say("      downloaded %s of %s bytes from %s" % (
                d.get("downloaded"), d.get("total"), d.get("url")))
        self.expect(any(".zucc" in d.get("url", "") for d in downloads),
                    "the download was the zucchini patch against 1.0.0.0")
        pings = [e for e in self.service_log()
                 for app in (e.get("request") or {}).get("apps", [])
                 if app.get("appid", "").lower() == self.app_id.lower()
                 for event in app.get("events", [])
                 if event.get("eventtype") == 3 and
                 event.get("eventresult") == 1 and
                 event.get("nextversion") == "2.0.0.0"]
        self.expect(bool(pings), "the service received the update's ping")

    def remove_app(self, system):
        installed = self.app_dir(system) + "\\sample_app.exe"
        code = self.as_user(installed, "--uninstall",
                            "--app-id=" + self.app_id,
                            *self.scope_switch(system), system=system)
        self.expect(code == 0, "the application's uninstaller exits 0 (got "
                    "%d)" % code)
        self.expect(not self.reg_exists(self.app_key(system, "Clients")),
                    "its Clients key is gone")
        self.expect(not os.path.exists(self.unix(self.app_dir(system))),
                    "its files are gone")
        updater = self.updater_program(system)
        code = self.as_user(updater, "--wake", *self.scope_switch(system),
                            system=system)
        self.expect(code == 0, "updater --wake exits 0 (got %d)" % code)
        wait_until(lambda: not self.reg_exists(self.app_key(system,
                                                            "ClientState")),
                   300, "the updater to drop the application")
        self.wait_for_updaters()
        self.expect(True, "the updater dropped the application (its "
                    "ClientState key is gone)")
        removed = [s for s, _ in self.history_pairs(system, "UNINSTALL")
                   if s.get("appId", "").lower() == self.app_id.lower()]
        if removed:
            say("      " + describe_event(removed[-1]))

    def uninstall_updater(self, system):
        # The wake that found no application left may already have removed
        # the updater (its history says why); else a person runs it.
        gone = [s for s, _ in self.history_pairs(system, "UNINSTALL")
                if s.get("appId", "").lower() == UPDATER_APP_ID]
        if self.installed_updaters(system):
            code = self.as_user(self.updater_program(system), "--uninstall",
                                *self.scope_switch(system), system=system)
            self.expect(code == 0, "updater --uninstall exits 0 (got %d)" %
                        code)
        else:
            self.expect(bool(gone), "the updater removed itself after the "
                        "wake: " + describe_event(gone[-1] if gone else None))
        directory = self.unix(self.updater_dir(system))
        wait_until(lambda: not self.installed_updaters(system), 300,
                   "the updater's versioned directories to go")
        self.wait_for_updaters()
        root = self.root_key(system)
        left = sorted(os.path.relpath(p, directory)
                      for p in glob.glob(os.path.join(directory, "**"),
                                         recursive=True)
                      if os.path.isfile(p) and not p.endswith(LOG_SUFFIXES))
        # Under Wine the uninstall script cannot remove the install
        # directory while cmd.exe holds the script open (docs/wine-gaps.md,
        # "Command scripts"): data files may stay there, but no program and
        # nothing of a versioned directory.
        programs = [p for p in left if p.lower().endswith((".exe", ".dll",
                                                           ".cmd")) or
                    re.match(r"^\d+(\.\d+)+[\\/]", p)]
        self.expect(not programs, "nothing of the updater's programs is left "
                    "on disk" + ("" if not programs else ": " + ", ".join(
                        programs[:8])))
        if left:
            say("      left by the uninstall script under Wine (row \"Command "
                "scripts\" of docs/wine-gaps.md): " + ", ".join(left[:8]))
        keys = [k for k in ("Clients\\" + UPDATER_APP_ID,
                            "ClientState\\" + UPDATER_APP_ID,
                            "Clients\\" + self.app_id,
                            "ClientState\\" + self.app_id)
                if self.reg_exists("%s\\%s\\%s" % (root, UPDATER_KEY, k))]
        self.expect(not keys, "no Clients or ClientState key of either "
                    "under %s\\%s" % (root, UPDATER_KEY) +
                    ("" if not keys else ": " + ", ".join(keys)))
        classes = self.com_classes(system)
        self.expect(not classes, "no COM class of the updater" +
                    ("" if not classes else ": " + ", ".join(classes)))
        if system:
            services = self.services()
            self.expect(not services, "no service of the updater" +
                        ("" if not services else ": " + ", ".join(services)))
        tasks = self.wake_tasks(system)
        self.expect(not tasks, "no wake task" +
                    ("" if not tasks else ": " + ", ".join(tasks)))
        self.expect(not os.path.exists(self.unix(self.app_dir(system))),
                    "nothing of the application is left")
        logs = sorted(os.path.basename(p) for p in glob.glob(
            os.path.join(directory, "*")))
        say("      left in %s: %s" % (self.updater_dir(system),
                                      ", ".join(logs) or "nothing"))

    def clear_leftovers(self):
        """In a scope without an installed updater, removes what an earlier
        uninstall left beside the logs (under Wine the uninstall script
        cannot remove the install directory: docs/wine-gaps.md, "Command
        scripts"). A preferences file left so would carry its last update
        check into the next install, whose first wake then checks nothing."""
        for system in (False, True):
            if self.installed_updaters(system):
                continue
            directory = self.unix(self.updater_dir(system))
            for path in glob.glob(os.path.join(directory, "*")):
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                elif not path.endswith(LOG_SUFFIXES):
                    os.remove(path)

    def remove_updaters(self):
        """Uninstalls an updater left installed in either scope (by a failed
        run, or another program's test), then clears what is left."""
        for system in (False, True):
            if self.installed_updaters(system):
                try:
                    self.as_user(self.updater_program(system), "--uninstall",
                                 *self.scope_switch(system), system=system)
                    self.wait_for_updaters()
                except (StepFailed, subprocess.TimeoutExpired):
                    pass
        self.clear_leftovers()

    def remove_app_traces(self):
        """Removes the application's keys and files that the run made or a
        failed run left; a key its delete left fails the step."""
        left = []
        for system in (False, True):
            for kind in ("Clients", "ClientState"):
                key = self.app_key(system, kind)
                args = ("reg", "delete", key, "/f", "/reg:32")
                result = self.wine(*args, check=False, quiet=True)
                # A failing delete of a key that was never made is fine.
                if result.returncode != 0 and self.reg_exists(key):
                    left.append(describe_result([self.wine_run, *args],
                                                result))
            shutil.rmtree(self.unix(self.app_dir(system)), ignore_errors=True)
        if left:
            raise StepFailed("left in the registry: " + "\n".join(left))

    def screenshot(self, png):
        """The interactive install of the user scope on a virtual display,
        and a picture of the progress dialog once the install is done."""
        display_state = os.path.join(self.build, "demo_display")
        ui_display = os.path.join(ROOT, "build", "wine", "ui_display.sh")
        run([ui_display, "stop", self.prefix, display_state], check=False,
            quiet=True)
        shutil.rmtree(self.prefix, ignore_errors=True)
        run([ui_display, "start", self.prefix, display_state,
             self.target("bcryptprimitives.dll")], quiet=True,
            timeout=PROGRAM_SECONDS)
        with open(os.path.join(display_state, "display")) as f:
            display = f.read().strip()
        self.env["DISPLAY"] = display
        process = None
        try:
            self.start_service()
            self.publish("1.0.0.0")
            vantrel = self.make_vantrel(system=False)
            process = subprocess.Popen(
                [self.wine_run, self.target("brisel", "updater", "main",
                                            "exit_code_probe.exe"),
                 "Z:" + self.target("tools", "run_non_elevated",
                                    "run_non_elevated.exe"), vantrel],
                env=self.env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The dialog stays open once the install has ended, until a
            # person closes it: the picture is kept once the dialog has shown
            # the same for three pictures in a row, a second apart.
            window = wait_until(lambda: self.dialog_window(display), 300,
                                "the progress dialog to open")
            seen = []

            def settled():
                run(["import", "-display", display, "-window", window, png],
                    quiet=True)
                seen.append(run(["identify", "-format", "%#", png],
                                quiet=True).stdout)
                time.sleep(1)
                return len(seen) >= 3 and len(set(seen[-3:])) == 1

            wait_until(settled, 300, "the progress dialog to settle")
            self.expect(os.path.getsize(png) > 0, "the screenshot in " + png)
            pv = self.reg_value(self.app_key(False, "Clients"), "pv")
            say("      the application's pv after the interactive install: "
                "%s" % pv)
        finally:
            if process is not None and process.poll() is None:
                process.terminate()
                process.wait(timeout=60)
            self.stop_service()
            run([ui_display, "stop", self.prefix, display_state],
                check=False, quiet=True)


def describe_event(event):
    """One history record on one line, without its long fields."""
    if not event:
        return "(no record)"
    shown = {k: v for k, v in event.items()
             if k not in ("request", "response", "commandLine",
                          "processToken", "deviceUptime", "pid")}
    text = "%s %s %s" % (event.get("eventType"), event.get("bound"),
                         json.dumps({k: v for k, v in shown.items()
                                     if k not in ("eventType", "bound")}))
    return text[:240]


class Steps:
    """Runs the steps, a line for each, and keeps their results."""

    def __init__(self, demo):
        self.demo = demo
        self.results = []

    def step(self, number, name, action, *, system=None, needs=True,
             always=False):
        """Runs `action` as a step: whatever it runs that fails ends the
        step, said with what failed. A step `always` run is one of the
        clean-up's, which has the time that is left."""
        title = "[%s] %s" % (number, name)
        say(title)
        if not needs:
            say("    not run: an earlier step of this scope failed")
            self.results.append((title, None, 0.0))
            return False
        if Clock.steps_over() and not always:
            say("    not run: the run's time limit is reached")
            self.results.append((title, None, 0.0))
            return False
        started = time.monotonic()
        try:
            if system is not None:
                self.demo.mark_log(system)
            action()
            ok = True
        except (StepFailed, subprocess.TimeoutExpired, OSError) as e:
            ok = False
            for line in str(e).splitlines()[-30:]:
                say("      " + line)
            if system is not None:
                try:
                    self.demo.show_logs(system)
                except (StepFailed, OSError):
                    pass
        took = time.monotonic() - started
        self.results.append((title, ok, took))
        say("    %s (%.1f s)" % ("done" if ok else "FAILED in step " + number,
                                 took))
        return ok

    def summary(self):
        say()
        say("[7] summary")
        for title, passed, took in self.results:
            verdict = {True: "done", False: "FAILED", None: "not run"}[passed]
            say("    %-66s %-8s %7.1f s" % (title, verdict, took))
        done = sum(1 for r in self.results if r[1])
        say("    %d of %d steps done" % (done, len(self.results)))
        return done == len(self.results)


def scenario(demo, steps, prepare, scopes):
    ok = all(s() for s in prepare) and steps.step(
        "1", "publish %s 1.0.0.0" % APP_NAME,
        lambda: demo.publish("1.0.0.0"))
    if not ok:
        return
    installed = {}
    for scope, system in scopes:
        installed[system] = steps.step(
            "2", "install with a tagged Vantrel, %s scope" % scope,
            lambda: demo.install(system), system=system)
        installed[system] = steps.step(
            "3", "what a person checks, %s scope" % scope,
            lambda: demo.check_state(system), system=system,
            needs=installed[system])
    published = steps.step(
        "4", "publish 2.0.0.0 with a zucchini patch against 1.0.0.0",
        lambda: demo.publish("2.0.0.0", patch=True))
    for scope, system in scopes:
        installed[system] = steps.step(
            "4", "update through updater --wake, %s scope" % scope,
            lambda: demo.update(system), system=system,
            needs=installed[system] and published)
    for scope, system in scopes:
        removed = steps.step(
            "5", "the application's own uninstaller, then a wake, %s scope" %
            scope, lambda: demo.remove_app(system), system=system,
            needs=installed[system])
        steps.step("5", "updater --uninstall, %s scope" % scope,
                   lambda: demo.uninstall_updater(system), system=system,
                   needs=removed)


def build_port(build):
    """The local update service's port that the build's updater talks to."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("BRISEL_TEST_UPDATE_SERVICE_PORT:"):
                    return int(line.split("=", 1)[1])
    except (OSError, ValueError):
        pass
    return None


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "out",
                                                            "demo"))
    parser.add_argument("--port", type=int,
                        help="the local update service's port (default: "
                        "the one the build directory's updater talks to)")
    parser.add_argument("--no-build", action="store_true",
                        help="use the programs already built in the build "
                        "directory")
    parser.add_argument("--prefix", help="run in this existing Wine prefix "
                        "instead of a new one")
    parser.add_argument("--clean-up", action="store_true",
                        help="use an application id of its own and remove "
                        "whatever the run made, also after a failure")
    parser.add_argument("--scope", choices=("user", "system", "both"),
                        default="both", help="the scopes to run in")
    parser.add_argument("--work-dir", metavar="WORK",
                        help="keep the service's state and the run's files "
                        "in WORK/service and WORK/work (default: "
                        "demo_service and demo_work in the build directory)")
    parser.add_argument("--screenshot", metavar="PNG",
                        help="make the interactive install's picture")
    parser.add_argument("--time-limit", type=int, metavar="SECONDS",
                        help="end within SECONDS (the steps within all but "
                        "the last %d s, which are the clean-up's)" %
                        CLEAN_UP_SECONDS)
    args = parser.parse_args()
    if args.time_limit:
        Clock.limit(args.time_limit, CLEAN_UP_SECONDS)

    build = os.path.abspath(args.build_dir)
    steps = Steps(None)
    if not args.no_build:
        demo = Demo(build, args.port or 0)
        steps.demo = demo
        if not steps.step("0", "build the updater, Vantrel and the sample "
                          "application", lambda: demo.build_all(
                              args.port is not None)):
            return 0 if steps.summary() else 1
    port = args.port or build_port(build)
    if not port:
        say("no update service port: %s is not a test configuration" % build)
        return 1
    app_id = ("{%s}" % str(uuid.uuid4()).upper() if args.clean_up
              else DEFAULT_APP_ID)
    # The window's picture needs a prefix bound to a virtual display.
    prefix = args.prefix or (os.path.join(build, "demo_ui_prefix")
                             if args.screenshot else None)
    demo = Demo(build, port, prefix=prefix, app_id=app_id,
                work=args.work_dir)
    steps.demo = demo
    os.makedirs(demo.work, exist_ok=True)

    if args.screenshot:
        ok = steps.step("2", "the interactive install's progress dialog",
                        lambda: demo.screenshot(
                            os.path.abspath(args.screenshot)), system=False)
        return 0 if ok and steps.summary() else 1

    prepare = []
    if args.clean_up:
        prepare.append(lambda: steps.step(
            "0", "a prefix without the updater: one left installed is "
            "uninstalled, what uninstalls left beside the logs removed",
            demo.remove_updaters))
    if demo.own_prefix:
        prepare.append(lambda: steps.step("0", "make a new Wine prefix",
                                          demo.new_prefix))
    prepare.append(lambda: steps.step("0", "start the local update service",
                                      demo.start_service))
    try:
        scenario(demo, steps, prepare,
                 [(scope, scope == "system") for scope in
                  (("user", "system") if args.scope == "both" else
                   (args.scope,))])
    finally:
        Clock.cleaning_up()
        try:
            if args.clean_up:
                steps.step("6", "clean up: the application's keys and files",
                           demo.remove_app_traces, always=True)
                steps.step("6", "clean up: an updater left installed is "
                           "uninstalled", demo.remove_updaters, always=True)
            steps.step("6", "stop the local update service",
                       demo.stop_service, always=True)
        finally:
            # The prefix of its own, made by this run: its persistent server
            # and Wine's services would run on after the demo.
            if demo.own_prefix:
                steps.step("6", "stop the prefix's server and processes",
                           demo.stop_prefix, always=True)
    return 0 if steps.summary() else 1


def end_on_signal(number, _frame):
    """A demo stopped from outside still cleans up after itself."""
    sys.exit(128 + number)


if __name__ == "__main__":
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, end_on_signal)
    sys.exit(main())
