#!/usr/bin/python3
"""The local update service: an update server for a build of the updater made
for a local deployment. Test and demonstration tooling, never shipped.

It serves the update protocol (protocol 4.0) over HTTPS on 127.0.0.1, with a
certificate of a CA it makes; signs every answer with the deployment's
request-signing key (deployment_keys.py); offers the versions published into
its state directory as CRX3 packages signed with the deployment's publisher
keys, in full and, to a client that holds an older version's package, as
zucchini and puffin patches made by the project's patch writer, and, for a
version published with --xz, as the package compressed by xz; answers pings;
and logs every exchange.

  update_service.py start STATE --keys DIR [--port N] [--lifetime SECONDS]
          [--reclaim BUILD]
      starts serving in the background (a free port unless --port) and
      returns once it serves; STATE/service.txt then names the port. With
      --reclaim, a service left serving port N in this network from a
      state directory inside BUILD (a test of that build directory cut
      short) is ended first; a process of anyone else on the port, and a
      service in a network of its own (another test's loopback, where the
      same port is another), is left alone
  update_service.py stop STATE
  update_service.py publish STATE --app ID --version V --files DIR
          [--run FILE [--arguments=TEXT]] [--patches zucchini,puffin]
          [--make-patch EXE --wine WINE] [--xz]
      packs DIR as version V of application ID; with --make-patch (the
      build's tools/update_service/make_patch.exe, run by WINE, e.g. the
      build's wine-run) also a patch of each kind from every version
      published before; with --xz also the package compressed by xz(1),
      offered as the pipeline "xz" ahead of "full"; the service offers it
      from the next request on
  update_service.py status STATE
      what is published

The state directory, readable as it stands:
  service.txt             https_port=, ca=, keys= of the running service
  keys.txt                the deployment keys' directory, as given to start
  ca.pem, ca.der, server.pem, ...    the CA and the server certificate
  log.jsonl               one JSON object a line per exchange: what was asked
                          (path, query, headers, request) and answered
  apps/ID/V/version.json  version V of ID: its package (file, sha256, size),
                          installer (run, arguments), patches (from,
                          type, file, sha256, size, previous_sha256) and,
                          with --xz, compressed (file, sha256, size)
  apps/ID/V/package.crx3, apps/ID/V/package.crx3.xz, apps/ID/V/from-U.zucc|
  .puff, apps/ID/V/files/
A client asks with the application id and its version; the service answers
the highest published version that starts with the request's
"targetversionprefix" (when it gives one) and is above the client's, else
"noupdate"; an application never published is "error-unknownApplication".
"""

import argparse
import datetime
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import background  # noqa: E402
import certificates  # noqa: E402
import deployment_keys  # noqa: E402
import update_protocol  # noqa: E402

CA_NAME = "Brackenfold Update Service Local CA"
# Requests are small JSON documents; anything larger is refused unread.
MAX_REQUEST_BYTES = 4 * 1024 * 1024
DEFAULT_LIFETIME_SECONDS = 8 * 60 * 60
PATCH_KINDS = {"zucchini": "zucc", "puffin": "puff"}

_APP_ID = re.compile(r"[A-Za-z0-9{}._-]{1,100}")
_VERSION = re.compile(r"[0-9]{1,9}(\.[0-9]{1,9}){0,3}")
_FILE = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,99}")


def version_key(text):
    """A comparable form of a dotted version; missing parts count as 0 and
    text that is no version counts as 0."""
    if not isinstance(text, str) or not _VERSION.fullmatch(text):
        return (0, 0, 0, 0)
    parts = [int(p) for p in text.split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


def elapsed_days():
    return (datetime.date.today() - datetime.date(2007, 1, 1)).days


class State:
    """The published applications of a state directory, read anew on each
    question: a version counts once its version.json is in place."""

    def __init__(self, directory):
        self.dir = directory

    def apps_dir(self):
        return os.path.join(self.dir, "apps")

    def app_dir(self, app_id):
        """The directory of `app_id`, matched without regard to case; None
        when it was never published."""
        if not isinstance(app_id, str) or not _APP_ID.fullmatch(app_id):
            return None
        try:
            names = os.listdir(self.apps_dir())
        except OSError:
            return None
        for name in names:
            if name.lower() == app_id.lower():
                return os.path.join(self.apps_dir(), name)
        return None

    def versions(self, app_id):
        """[version.json of each published version], lowest first."""
        directory = self.app_dir(app_id)
        if directory is None:
            return []
        found = []
        for name in os.listdir(directory):
            path = os.path.join(directory, name, "version.json")
            if not (_VERSION.fullmatch(name) and os.path.isfile(path)):
                continue
            try:
                with open(path) as f:
                    entry = json.load(f)
                version_key(entry["version"])
                found.append(entry)
            except (OSError, ValueError, KeyError, TypeError) as error:
                # A hand-edited file that no longer reads is left out.
                sys.stderr.write("%s: %s\n" % (path, error))
        return sorted(found, key=lambda v: version_key(v["version"]))

    def file_path(self, app_id, version, name):
        """The path of a published file, or None for a name that is not one
        (the names come from outside)."""
        directory = self.app_dir(app_id)
        if (directory is None or not _VERSION.fullmatch(version) or
                not _FILE.fullmatch(name)):
            return None
        path = os.path.join(directory, version, name)
        return path if os.path.isfile(path) else None


# The update protocol's answers.

def _dict(value):
    return value if isinstance(value, dict) else {}


def _list(value):
    return value if isinstance(value, list) else []


def _download(url, entry):
    return {"type": "download", "urls": [{"url": url}], "size": entry["size"],
            "out": {"sha256": entry["sha256"]}}


def _install(version):
    operation = {"type": "crx3", "in": {"sha256": version["package"]["sha256"]}}
    if version.get("run"):
        operation["path"] = version["run"]
        operation["arguments"] = version.get("arguments", "")
    return operation


def _update_check(version_entries, app, base_url):
    check = _dict(app.get("updatecheck"))
    if check.get("updatedisabled") is True:
        return {"status": "noupdate"}
    prefix = check.get("targetversionprefix", "")
    if not isinstance(prefix, str):
        prefix = ""
    offered = [v for v in version_entries if v["version"].startswith(prefix)]
    if (not offered or version_key(offered[-1]["version"]) <=
            version_key(app.get("version"))):
        return {"status": "noupdate"}
    best = offered[-1]
    url = "%s/download/%s/%s/" % (
        base_url, urllib.parse.quote(best["app_id"], safe=""), best["version"])
    cached = {_dict(item).get("sha256")
              for item in _list(app.get("cached_items"))}
    pipelines = []
    for patch in best.get("patches", []):
        if patch["previous_sha256"] in cached:
            pipelines.append({
                "pipeline_id": "%s-from-%s" % (patch["type"], patch["from"]),
                "operations": [
                    _download(url + patch["file"], patch),
                    {"type": patch["type"],
                     "previous": {"sha256": patch["previous_sha256"]},
                     "out": {"sha256": best["package"]["sha256"]}},
                    _install(best)]})
    if best.get("compressed"):
        # The xz step hands the decoded package to the install, which checks
        # it against the package's own hash.
        pipelines.append({"pipeline_id": "xz", "operations": [
            _download(url + best["compressed"]["file"], best["compressed"]),
            {"type": "xz"},
            _install(best)]})
    pipelines.append({"pipeline_id": "full", "operations": [
        _download(url + best["package"]["file"], best["package"]),
        _install(best)]})
    return {"status": "ok", "nextversion": best["version"],
            "pipelines": pipelines}


def answer_app(state, app, base_url):
    app = _dict(app)
    app_id = app.get("appid")
    if not isinstance(app_id, str):
        app_id = ""
    versions = state.versions(app_id)
    if not versions:
        return {"appid": app_id, "status": "error-unknownApplication"}
    answer = {"appid": app_id, "status": "ok"}
    if "updatecheck" in app:
        answer["updatecheck"] = _update_check(versions, app, base_url)
    if "events" in app:
        # A ping: its events are in the log; the answer only acknowledges.
        answer["events"] = [{"status": "ok"} for _ in _list(app["events"])]
    return answer


class _Headers:
    """The request headers for update_protocol.check_request."""

    def __init__(self, headers):
        self.headers = headers


def answer_update(state, keys, query, headers, body, base_url):
    """(HTTP status, headers, answer bytes, log entry) of an update-protocol
    POST; every input comes from outside and none makes it fail."""
    entry = {"query": {k: v[0] for k, v in query.items()},
             "headers": {k: v for k, v in headers.items()
                         if k.lower().startswith("x-")}}
    try:
        text = body.decode("utf-8")
        request = json.loads(text).get("request")
    except (UnicodeDecodeError, ValueError, AttributeError):
        request = None
    if not isinstance(request, dict):
        entry["request"] = body[:4096].decode("utf-8", "replace")
        entry["checks"] = ["no update request"]
        return 400, [], b"not an update request", entry
    entry["request"] = request
    entry["checks"], _ = update_protocol.check_request(_Headers(headers),
                                                       query, body)
    response = {"protocol": "4.0",
                "daystart": {"elapsed_days": elapsed_days()},
                "apps": [answer_app(state, app, base_url)
                         for app in _list(request.get("apps"))]}
    answer = (")]}'" + json.dumps({"response": response},
                                   sort_keys=True)).encode()
    entry["answer"] = response
    answer_headers = [("Content-Type", "application/json")]
    cup2key = query.get("cup2key", [None])[0]
    if cup2key is not None:
        key_id = cup2key.split(":", 1)[0]
        key = keys.cup_key(key_id)
        if key is None:
            entry["checks"].append("no signing key %r in this deployment" %
                                   key_id)
        else:
            answer_headers.append(("X-Cup-Server-Proof", update_protocol.proof_text(
                key, cup2key, hashlib.sha256(body).digest(), answer)))
    return 200, answer_headers, answer, entry


# The server.

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BrackenfoldUpdateService/1.0"
    state = None
    keys = None
    log_lock = threading.Lock()

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), format % args))

    def _log(self, entry):
        entry = dict(entry, time=datetime.datetime.now(
            datetime.timezone.utc).isoformat(timespec="milliseconds"),
            method=self.command,
            path=urllib.parse.unquote(urllib.parse.urlsplit(self.path).path))
        with Handler.log_lock:
            with open(os.path.join(self.state.dir, "log.jsonl"), "a") as log:
                log.write(json.dumps(entry, sort_keys=True) + "\n")

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _base_url(self):
        return "https://localhost:%d" % self.server.server_address[1]

    def do_POST(self):
        route = urllib.parse.urlsplit(self.path)
        length_text = self.headers.get("Content-Length", "")
        if not length_text.isdigit() or int(length_text) > MAX_REQUEST_BYTES:
            self.close_connection = True
            self._log({"status": 413, "checks": ["length %r" % length_text]})
            self._send(413, b"request too large or without a length")
            return
        body = self.rfile.read(int(length_text))
        if route.path not in ("/api/v1/update", "/update"):
            self._log({"status": 404})
            self._send(404, b"not found")
            return
        query = urllib.parse.parse_qs(route.query, keep_blank_values=True)
        status, headers, answer, entry = answer_update(
            self.state, self.keys, query, self.headers, body,
            self._base_url())
        entry["status"] = status
        self._log(entry)
        self._send(status, answer, headers)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        parts = [urllib.parse.unquote(part) for part in
                 urllib.parse.urlsplit(self.path).path.split("/")]
        path = None
        if len(parts) == 5 and parts[1] == "download":
            path = self.state.file_path(parts[2], parts[3], parts[4])
        if path is None:
            self._log({"status": 404})
            self._send(404, b"not found")
            return
        with open(path, "rb") as f:
            data = f.read()
        status, headers, body = 200, [("Accept-Ranges", "bytes")], data
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)",
                              self.headers.get("Range", ""))
        if wanted:
            first = int(wanted.group(1))
            last = int(wanted.group(2)) if wanted.group(2) else len(data) - 1
            if first >= len(data) or last < first:
                self._log({"status": 416})
                self._send(416, b"", [("Content-Range",
                                       "bytes */%d" % len(data))])
                return
            last = min(last, len(data) - 1)
            status, body = 206, data[first:last + 1]
            headers.append(("Content-Range", "bytes %d-%d/%d" %
                            (first, last, len(data))))
        self._log({"status": status, "bytes": len(body),
                   "range": self.headers.get("Range")})
        self._send(status, body, headers)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many test programs connect at once; with the default backlog of 5 a
    # full queue drops their connections, which the client only tries again
    # after 1, 3, 7... seconds.
    request_queue_size = 128


def serve(state_dir, keys_dir, port, lifetime):
    Handler.state = State(state_dir)
    Handler.keys = deployment_keys.DeploymentKeys(keys_dir)
    server = Server(("127.0.0.1", port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(state_dir, "server.pem"),
                            os.path.join(state_dir, "server.key"))
    # The handshake runs in the request's own thread, so one stalled client
    # cannot hold up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    info = os.path.join(state_dir, "service.txt")
    with open(info + ".tmp", "w") as out:
        out.write("https_port=%d\nca=%s\nkeys=%s\n" % (
            server.server_address[1], os.path.join(state_dir, "ca.der"),
            keys_dir))
    os.replace(info + ".tmp", info)
    if lifetime > 0:
        time.sleep(lifetime)
    else:
        threading.Event().wait()


def _serves_port_from(args, port, build_dir):
    """Whether `args` are those of this service's server process serving
    `port` from a state directory inside `build_dir`."""
    if (len(args) < 4 or os.path.basename(args[1]) != os.path.basename(
            __file__) or args[2] != "serve"):
        return False
    try:
        served = int(args[args.index("--port") + 1])
    except (ValueError, IndexError):
        return False
    state = os.path.realpath(args[3])
    return served == port and state.startswith(
        os.path.realpath(build_dir) + os.sep)


def _network_of(pid):
    """The network namespace of process `pid` ("self" for this one), or
    None when it cannot be told (gone, or not ours to look at)."""
    try:
        return os.readlink("/proc/%s/ns/net" % pid)
    except OSError:
        return None


def reclaim(port, build_dir):
    """Ends every server of this service that serves `port` in this
    process's network from a state directory inside `build_dir`; answers
    their state directories. One in another network (a test's own
    loopback) holds another port of that number and is left alone."""
    ended = []
    network = _network_of("self")
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        args = background.command_line(int(name))
        if (args and _serves_port_from(args, port, build_dir) and
                network is not None and _network_of(name) == network):
            sys.stderr.write("ending the update service left serving port "
                             "%d from %s (pid %s)\n" % (port, args[3], name))
            background.end(int(name), lambda a: _serves_port_from(
                a, port, build_dir))
            ended.append(args[3])
    return ended


def start(state_dir, keys_dir, port, lifetime, reclaim_in=None):
    os.makedirs(state_dir, exist_ok=True)
    if reclaim_in and port:
        reclaim(port, reclaim_in)
    deployment_keys.DeploymentKeys(keys_dir)  # makes them when missing
    with open(os.path.join(state_dir, "keys.txt"), "w") as out:
        out.write(keys_dir + "\n")
    certificates.make_certificates(state_dir, CA_NAME,
                                   "DNS:localhost,IP:127.0.0.1", days=90)
    return background.start(
        state_dir, "service",
        [sys.executable, os.path.abspath(__file__), "serve", state_dir,
         "--keys", keys_dir, "--port", str(port), "--lifetime",
         str(lifetime)],
        os.path.join(state_dir, "service.txt"))


def stop(state_dir):
    info = os.path.join(state_dir, "service.txt")
    if os.path.exists(info):
        os.remove(info)
    return background.stop(state_dir, "service")


# Publishing.

def _zip_directory(files_dir, out_path):
    """The files of `files_dir`, deflated, in a stable order and with fixed
    times, so that the same files make the same archive."""
    with zipfile.ZipFile(out_path, "w", zipfile.ZIP_DEFLATED) as archive:
        for root, dirs, names in os.walk(files_dir):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(root, name)
                info = zipfile.ZipInfo(
                    os.path.relpath(path, files_dir).replace(os.sep, "/"),
                    date_time=(2020, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                with open(path, "rb") as f:
                    archive.writestr(info, f.read())


def _file_entry(path):
    with open(path, "rb") as f:
        data = f.read()
    return {"file": os.path.basename(path),
            "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}


def _windows_path(path):
    # Wine's drive Z: is the host's root.
    return "Z:" + os.path.abspath(path)


def _make_patch(make_patch, wine, kind, old, new, out):
    result = subprocess.run(
        [wine, make_patch, kind, _windows_path(old), _windows_path(new),
         _windows_path(out)],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    if result.returncode != 0 or not os.path.isfile(out):
        raise RuntimeError("the %s patch writer failed (%d): %s" % (
            kind, result.returncode,
            result.stderr.decode("utf-8", "replace").strip()))


def keys_dir_of(state_dir):
    with open(os.path.join(state_dir, "keys.txt")) as f:
        return f.read().strip()


def publish(state_dir, app_id, version, files_dir, run=None, arguments="",
            patch_kinds=(), make_patch=None, wine=None, keys_dir=None,
            compressed=False):
    """Publishes `files_dir` as `version` of `app_id`; returns its
    version.json. With `compressed`, also the package compressed by xz(1).
    Raises ValueError for bad arguments."""
    import crx3  # python3-protobuf, needed only here

    if not _APP_ID.fullmatch(app_id):
        raise ValueError("application id %r" % app_id)
    if not _VERSION.fullmatch(version):
        raise ValueError("version %r" % version)
    if not os.path.isdir(files_dir):
        raise ValueError("no directory %r" % files_dir)
    for kind in patch_kinds:
        if kind not in PATCH_KINDS:
            raise ValueError("patch kind %r" % kind)
    if patch_kinds and not (make_patch and wine):
        raise ValueError("patches need --make-patch and --wine")
    state = State(state_dir)
    app_dir = state.app_dir(app_id) or os.path.join(state.apps_dir(), app_id)
    target = os.path.join(app_dir, version)
    if os.path.exists(target):
        raise ValueError("%s %s is published already" % (app_id, version))
    keys = deployment_keys.DeploymentKeys(keys_dir or keys_dir_of(state_dir))
    earlier = state.versions(app_id)
    os.makedirs(app_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".publish-", dir=app_dir)
    try:
        shutil.copytree(files_dir, os.path.join(work, "files"))
        archive_path = os.path.join(work, "archive.zip")
        _zip_directory(files_dir, archive_path)
        with open(archive_path, "rb") as f:
            archive = f.read()
        os.remove(archive_path)
        # The primary publisher's key is the package's own; the alternate
        # publisher's proof satisfies the updater's default requirement.
        primary = keys.publisher_key("primary")
        package = crx3.make_crx(archive,
                                [primary, keys.publisher_key("alternate")],
                                primary)
        package_path = os.path.join(work, "package.crx3")
        with open(package_path, "wb") as f:
            f.write(package)
        entry = {"app_id": os.path.basename(app_dir), "version": version,
                 "package": _file_entry(package_path), "patches": []}
        if run:
            entry["run"] = run
            entry["arguments"] = arguments
        if compressed:
            xz_path = package_path + ".xz"
            with open(xz_path, "wb") as out:
                subprocess.run(["xz", "--compress", "--stdout", "--check=crc64",
                                package_path], stdout=out, check=True)
            entry["compressed"] = _file_entry(xz_path)
        for old in earlier:
            old_package = os.path.join(app_dir, old["version"],
                                       old["package"]["file"])
            for kind in patch_kinds:
                out = os.path.join(work, "from-%s.%s" % (old["version"],
                                                         PATCH_KINDS[kind]))
                _make_patch(make_patch, wine, kind, old_package, package_path,
                            out)
                entry["patches"].append(dict(
                    _file_entry(out), type=PATCH_KINDS[kind],
                    previous_sha256=old["package"]["sha256"],
                    **{"from": old["version"]}))
        with open(os.path.join(work, "version.json"), "w") as out:
            json.dump(entry, out, indent=2, sort_keys=True)
            out.write("\n")
        # One rename: the service sees the version whole or not at all.
        os.rename(work, target)
        return entry
    finally:
        if os.path.exists(work):
            shutil.rmtree(work)


def status(state_dir):
    state = State(state_dir)
    lines = []
    try:
        apps = sorted(os.listdir(state.apps_dir()))
    except OSError:
        apps = []
    for app_id in apps:
        for entry in state.versions(app_id):
            patches = ", ".join("%s from %s" % (p["type"], p["from"])
                                for p in entry["patches"]) or "no patches"
            lines.append("%s %s: %d bytes, %s" % (
                app_id, entry["version"], entry["package"]["size"], patches))
    return lines


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("command",
                        choices=("start", "stop", "serve", "publish",
                                 "status"))
    parser.add_argument("state")
    parser.add_argument("--keys")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=int,
                        default=DEFAULT_LIFETIME_SECONDS)
    parser.add_argument("--app")
    parser.add_argument("--version")
    parser.add_argument("--files")
    parser.add_argument("--run")
    parser.add_argument("--arguments", default="")
    parser.add_argument("--patches", default="")
    parser.add_argument("--make-patch")
    parser.add_argument("--wine")
    parser.add_argument("--xz", action="store_true")
    parser.add_argument("--reclaim")
    args = parser.parse_args()
    state_dir = os.path.abspath(args.state)
    if args.command in ("start", "serve"):
        if not args.keys:
            parser.error("--keys DIR is needed")
        keys_dir = os.path.abspath(args.keys)
        if args.command == "start":
            return start(state_dir, keys_dir, args.port, args.lifetime,
                         os.path.abspath(args.reclaim) if args.reclaim
                         else None)
        serve(state_dir, keys_dir, args.port, args.lifetime)
        return 0
    if args.command == "stop":
        return stop(state_dir)
    if args.command == "status":
        print("\n".join(status(state_dir)) or "nothing published")
        return 0
    if not (args.app and args.version and args.files):
        parser.error("publish needs --app, --version and --files")
    try:
        entry = publish(state_dir, args.app, args.version,
                        os.path.abspath(args.files), args.run, args.arguments,
                        [k for k in args.patches.split(",") if k],
                        args.make_patch, args.wine,
                        os.path.abspath(args.keys) if args.keys else None,
                        args.xz)
    except (ValueError, RuntimeError, OSError,
            subprocess.CalledProcessError) as error:
        sys.stderr.write("publish: %s\n" % error)
        return 1
    print("published %s %s (%d bytes, %d patches)" % (
        entry["app_id"], entry["version"], entry["package"]["size"],
        len(entry["patches"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
