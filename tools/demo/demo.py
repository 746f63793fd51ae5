#!/usr/bin/python3
"""The product end to end, step by step: builds what it needs, makes a new
Wine prefix, starts the local update service and then installs, updates and
uninstalls a sample application with the updater, in the user scope and in
the system scope, printing what a person would check at each step.

  demo.py [--build-dir DIR] [--port PORT] [--keep]

Exit code 0 only when every step did what it should. The updater's log and
history are shown for a step that failed.
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
SERVICE = os.path.join(ROOT, "tools", "update_service", "update_service.py")
TAGGER = os.path.join(ROOT, "brisel", "updater", "tag", "test",
                      "tag_fixtures.py")
APP_ID = "{B7C9E2A4-5D3F-4E61-9A28-0C1D2E3F4A5B}"
APP_NAME = "Brackenfold Sample"
UPDATER_KEY = "Software\\Brackenfold\\Update"
UPDATER_DIR = "Brackenfold\\QuorviaUpdater"

# Debian's python3, which has the packages the service uses.
PYTHON3 = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
ARGS = None
RESULTS = []


class StepFailed(Exception):
    pass


def say(text=""):
    print(text, flush=True)


def run(args, env=None, check=True, timeout=1800, quiet=False):
    result = subprocess.run(args, capture_output=True, text=True, env=env,
                            timeout=timeout, errors="replace")
    if check and result.returncode != 0:
        raise StepFailed("%s exited with %d\n%s%s" % (
            os.path.basename(args[0]) if args else "?", result.returncode,
            result.stdout[-2000:], result.stderr[-2000:]))
    if not quiet and result.stdout.strip():
        for line in result.stdout.strip().splitlines()[-20:]:
            say("      " + line)
    return result


class Demo:

    def __init__(self, build, port):
        self.build = os.path.abspath(build)
        self.port = port
        self.prefix = os.path.join(self.build, "demo_prefix")
        self.state = os.path.join(self.build, "demo_service")
        self.work = os.path.join(self.build, "demo_work")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        self.wine_run = os.path.join(self.build, "wine-run")

    # Helpers.
    def target(self, *parts):
        return os.path.join(self.build, *parts)

    def wine(self, *args, check=True, quiet=False, timeout=1800):
        return run([self.wine_run, *args], env=self.env, check=check,
                   quiet=quiet, timeout=timeout)

    def windows_env(self, name):
        return self.wine("cmd", "/c", "echo", "%" + name + "%",
                         quiet=True).stdout.strip()

    def unix(self, windows_path):
        return run(["winepath", "-u", windows_path], env=self.env,
                   quiet=True).stdout.strip()

    def reg_value(self, key, name, view="/reg:32"):
        result = self.wine("reg", "query", key, "/v", name, view,
                           check=False, quiet=True)
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == name:
                return parts[2].strip()
        return None

    def reg_exists(self, key, view="/reg:32"):
        return self.wine("reg", "query", key, view, check=False,
                         quiet=True).returncode == 0

    def updater_dir(self, system):
        root = self.windows_env("ProgramFiles" if system else "LOCALAPPDATA")
        return root + "\\" + UPDATER_DIR

    def app_dir(self, system):
        root = self.windows_env("ProgramFiles" if system else "LOCALAPPDATA")
        return root + "\\" + APP_NAME + " " + APP_ID

    def root_key(self, system):
        return "HKLM" if system else "HKCU"

    def installed_updater(self, system):
        found = sorted(glob.glob(os.path.join(
            self.unix(self.updater_dir(system)), "*", "updater.exe")))
        if not found:
            raise StepFailed("no installed updater.exe under " +
                             self.updater_dir(system))
        return found[-1]

    def as_user(self, *args, system):
        """Runs a program as the scope's user: non-elevated for the user
        scope (every Wine process starts elevated)."""
        if system:
            return self.wine(*args, check=False)
        return self.wine(self.target("tools", "run_non_elevated",
                                     "run_non_elevated.exe"), *args,
                         check=False)

    def expect(self, condition, text):
        if not condition:
            raise StepFailed(text)
        say("      ok: " + text)

    def show_logs(self, system):
        directory = self.unix(self.updater_dir(system))
        for name in ("updater.log", "updater_history.jsonl"):
            path = os.path.join(directory, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    lines = f.read().splitlines()[-25:]
                say("    --- last lines of %s:" % path)
                for line in lines:
                    say("      " + line)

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

    # Steps.
    def build_all(self):
        run([os.path.join(ROOT, "scripts", "install_packages.sh")])
        lines = run([os.path.join(ROOT, "scripts", "build_deps.sh")],
                    quiet=True).stdout.strip().splitlines()
        deps = lines[-1]
        otel = [l.split("=", 1)[1] for l in lines
                if l.startswith("opentelemetry=")]
        run(["cmake", "-S", ROOT, "-B", self.build, "-G", "Ninja",
             "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(
                 ROOT, "build", "toolchain-mingw64.cmake"),
             "-DCMAKE_BUILD_TYPE=Test", "-DZEMBLA_DEPS_PREFIX=" + deps,
             "-DZEMBLA_OPENTELEMETRY_PREFIX=" + (otel[0] if otel else ""),
             "-DBRISEL_UPDATE_SERVER_HOST=localhost:%d" % self.port],
            quiet=True)
        run(["cmake", "--build", self.build, "--target", "updater", "Vantrel",
             "sample_app_1_0_0_0", "sample_app_2_0_0_0", "run_non_elevated",
             "update_service_make_patch", "winhttp_trust_test_ca",
             "bcryptprimitives_stub"], quiet=True, timeout=7200)
        say("      built in " + self.build)

    def new_prefix(self):
        prefix_sh = os.path.join(ROOT, "build", "wine", "prefix.sh")
        run([prefix_sh, "teardown", self.prefix], check=False, quiet=True)
        shutil.rmtree(self.prefix, ignore_errors=True)
        stub = glob.glob(self.target("bcryptprimitives.dll")) + glob.glob(
            self.target("**", "bcryptprimitives.dll"), recursive=True)
        run([prefix_sh, "setup", self.prefix, stub[0]], quiet=True)
        say("      prefix " + self.prefix)

    def start_service(self):
        run([PYTHON3, SERVICE, "stop", self.state], check=False,
            quiet=True)
        shutil.rmtree(self.state, ignore_errors=True)
        run([PYTHON3, SERVICE, "start", self.state, "--keys",
             self.target("test_deployment"), "--port", str(self.port),
             "--lifetime", "7200"])
        self.wine(self.target("components", "winhttp",
                              "winhttp_trust_test_ca.exe"), "add",
                  "Z:" + os.path.join(self.state, "ca.der"))
        say("      https://localhost:%d/ (state %s)" % (self.port,
                                                      self.state))

    def publish(self, version, patch=False):
        files = os.path.join(self.work, "package-" + version)
        shutil.rmtree(files, ignore_errors=True)
        os.makedirs(os.path.join(files, "data"))
        shutil.copy(self.target("tools", "sample_app", version,
                                "sample_app.exe"), files)
        with open(os.path.join(files, "data", "readme.txt"), "w") as f:
            f.write("%s %s\n" % (APP_NAME, version))
        args = [PYTHON3, SERVICE, "publish", self.state, "--app",
                APP_ID, "--version", version, "--files", files, "--run",
                "sample_app.exe", "--arguments=--install"]
        if patch:
            args += ["--patches", "zucchini", "--make-patch",
                     "Z:" + self.target("tools", "update_service",
                                        "make_patch.exe"),
                     "--wine", self.wine_run]
        run(args, env=self.env)

    def make_vantrel(self, system):
        directory = os.path.join(self.work, "vantrel-" +
                                 ("system" if system else "user"))
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        tag = "appguid=%s&appname=%s&needsadmin=%s" % (
            APP_ID, APP_NAME.replace(" ", "%20"),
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

    def install(self, system):
        vantrel = self.make_vantrel(system)
        result = self.as_user(vantrel, "--silent", system=system)
        self.expect(result.returncode == 0,
                    "Vantrel exits 0 (got %d)" % result.returncode)
        root = self.root_key(system)
        self.expect(self.reg_value(root + "\\" + UPDATER_KEY,
                                   "active_version") is not None or
                    self.reg_exists(root + "\\" + UPDATER_KEY),
                    "the updater's key exists under " + root)
        self.installed_updater(system)
        self.expect(self.reg_value("%s\\%s\\Clients\\%s" % (
            root, UPDATER_KEY, APP_ID), "pv") == "1.0.0.0",
                    "the application's pv is 1.0.0.0")
        self.expect(os.path.isfile(os.path.join(
            self.unix(self.app_dir(system)), "sample_app.exe")),
                    "the application's files are in " + self.app_dir(system))

    def show_state(self, system):
        root = self.root_key(system)
        for key in ("Clients\\" + APP_ID, "ClientState\\" + APP_ID):
            say("    %s\\%s\\%s:" % (root, UPDATER_KEY, key))
            self.wine("reg", "query", "%s\\%s\\%s" % (root, UPDATER_KEY, key),
                      "/reg:32", check=False)
        say("    scheduled tasks:")
        self.wine("schtasks", "/query", check=False)
        say("    the updater's COM classes (HKLM\\Software\\Classes\\CLSID):")
        result = self.wine("reg", "query", "HKLM\\Software\\Classes\\CLSID",
                           "/s", "/f", "updater.exe", check=False, quiet=True)
        for line in result.stdout.splitlines():
            if "updater.exe" in line.lower():
                say("      " + line.strip())
        say("    the event history:")
        for event in self.history(system)[-8:]:
            say("      " + json.dumps(event)[:200])

    def wake(self, system):
        updater = "Z:" + self.installed_updater(system)
        args = [updater, "--wake"] + (["--system"] if system else [])
        result = self.as_user(*args, system=system)
        self.expect(result.returncode == 0,
                    "updater --wake exits 0 (got %d)" % result.returncode)
        # The wake starts servers that end by themselves when idle.
        self.wine("wineserver", "-w", check=False, quiet=True, timeout=600)

    def update(self, system):
        self.wake(system)
        root = self.root_key(system)
        self.expect(self.reg_value("%s\\%s\\Clients\\%s" % (
            root, UPDATER_KEY, APP_ID), "pv") == "2.0.0.0",
                    "the application's pv is 2.0.0.0")
        updates = [e for e in self.history(system)
                   if e.get("eventtype") == "UPDATE" or
                   e.get("event_type") == "UPDATE"]
        self.expect(bool(updates), "the history has an UPDATE event")
        say("      " + json.dumps(updates[-1])[:300])

    def uninstall(self, system):
        installed = self.app_dir(system) + "\\sample_app.exe"
        result = self.wine(installed, "--uninstall",
                           *(["--system"] if system else []), check=False)
        self.expect(result.returncode == 0,
                    "the application's uninstaller exits 0")
        self.wake(system)
        updater = "Z:" + self.installed_updater(system)
        result = self.as_user(updater, "--uninstall",
                              *(["--system"] if system else []),
                              system=system)
        self.expect(result.returncode == 0,
                    "updater --uninstall exits 0 (got %d)" % result.returncode)
        self.wine("wineserver", "-w", check=False, quiet=True, timeout=600)
        root = self.root_key(system)
        self.expect(not self.reg_exists("%s\\%s\\Clients\\%s" % (
            root, UPDATER_KEY, APP_ID)), "no Clients key of the application")
        left = [p for p in glob.glob(os.path.join(
            self.unix(self.updater_dir(system)), "**"), recursive=True)
                if os.path.isfile(p) and not p.endswith((".log", ".jsonl",
                                                         ".old"))]
        self.expect(not left, "nothing of the updater is left but its logs" +
                    ("" if not left else ": " + ", ".join(left[:5])))
        self.expect(not os.path.exists(self.unix(self.app_dir(system))),
                    "nothing of the application is left")


def step(number, name, action, *, system=None, demo=None):
    title = "[%s] %s" % (number, name)
    say(title)
    started = time.monotonic()
    try:
        action()
        ok = True
    except (StepFailed, subprocess.TimeoutExpired, OSError, IndexError) as e:
        ok = False
        for line in str(e).splitlines()[-30:]:
            say("      " + line)
        if demo is not None and system is not None:
            demo.show_logs(system)
    took = time.monotonic() - started
    RESULTS.append((title, ok, took))
    say("    %s (%.1f s)" % ("done" if ok else "FAILED", took))
    return ok


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "out",
                                                            "demo"))
    parser.add_argument("--port", type=int, default=8853)
    parser.add_argument("--no-build", action="store_true",
                        help="use the programs already built in the build "
                        "directory")
    ARGS = parser.parse_args()
    demo = Demo(ARGS.build_dir, ARGS.port)
    os.makedirs(demo.work, exist_ok=True)

    ok = ((ARGS.no_build or
           step("0", "build the updater, Vantrel and the sample application",
                demo.build_all)) and
          step("0", "make a new Wine prefix", demo.new_prefix) and
          step("0", "start the local update service", demo.start_service) and
          step("1", "publish %s 1.0.0.0" % APP_NAME,
               lambda: demo.publish("1.0.0.0")))
    if ok:
        for system in (False, True):
            scope = "system" if system else "user"
            if not step("2", "install with a tagged Vantrel, %s scope" % scope,
                        lambda: demo.install(system), system=system,
                        demo=demo):
                continue
            step("3", "what a person checks, %s scope" % scope,
                 lambda: demo.show_state(system), system=system, demo=demo)
        step("4", "publish 2.0.0.0 with a zucchini patch against 1.0.0.0",
             lambda: demo.publish("2.0.0.0", patch=True))
        for system in (False, True):
            scope = "system" if system else "user"
            step("4", "update through the wake, %s scope" % scope,
                 lambda: demo.update(system), system=system, demo=demo)
            step("5", "uninstall the application and the updater, %s scope" %
                 scope, lambda: demo.uninstall(system), system=system,
                 demo=demo)
    run([PYTHON3, SERVICE, "stop", demo.state], check=False,
        quiet=True)

    say()
    say("[6] summary")
    for title, passed, took in RESULTS:
        say("    %-70s %-6s %7.1f s" % (title, "done" if passed else "FAILED",
                                        took))
    failed = [r for r in RESULTS if not r[1]]
    say("    %d of %d steps done" % (len(RESULTS) - len(failed), len(RESULTS)))
    return 0 if ok and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
