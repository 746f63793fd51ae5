"""A stand-in of the feature-flag service on the local test server.

GET /msdk/evalx/contexts/CONTEXT, where CONTEXT is the base64url JSON
(without padding) of the identifying context. The updater posts it with
"X-HTTP-Method-Override: GET", which its fetcher turns into the verb. The
server decodes the context and checks the request: the verb GET, and a
context of kind "multi" with a "user" (whose "key" is a string) and a
"device"; the mobile key in "Authorization" is checked against the test's
file. What it answers is set by the test, per user key, in the file
files/flags-KEY.json of the state directory:
  {"authorization": the mobile key the request must carry,
   "status": the HTTP status (default 200),
   "body": the body text}
A request that fails a check is answered 400 with the failed checks; one for
a user key without a file is answered 404.

/flags-log[key] is the JSON list of the requests received for a user key:
{"method", "headers", "context", "checks"} each.
"""

import base64
import json
import os
import re
import threading

_log_lock = threading.Lock()
_log = {}

PATH = "/msdk/evalx/contexts/"


def _decode_context(text):
    if not re.fullmatch(r"[A-Za-z0-9_-]*", text):
        return None
    try:
        raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        return json.loads(raw.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None


def _check(handler, context):
    checks = []
    if handler.command != "GET":
        checks.append("method is %s, not GET" % handler.command)
    if not isinstance(context, dict):
        checks.append("the context is not a base64url JSON dictionary")
        return checks
    if context.get("kind") != "multi":
        checks.append("kind is not multi")
    user = context.get("user")
    if not isinstance(user, dict) or not isinstance(user.get("key"), str):
        checks.append("no user with a key")
    if not isinstance(context.get("device"), dict):
        checks.append("no device")
    return checks


def handle(handler, state_dir, route):
    context = _decode_context(route[len(PATH):])
    checks = _check(handler, context)
    key = ""
    if not checks:
        key = context["user"]["key"]
    with _log_lock:
        _log.setdefault(key, []).append({
            "method": handler.command,
            "headers": {k: v for k, v in handler.headers.items()},
            "context": context,
            "checks": checks,
        })
    if checks:
        handler._send(400, json.dumps(checks).encode())
        return
    name = "flags-" + key + ".json"
    path = os.path.join(state_dir, "files", name)
    if not re.fullmatch(r"[A-Za-z0-9-]+", key) or not os.path.isfile(path):
        handler._send(404, b"no flags for this user")
        return
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    if handler.headers.get("Authorization") != scenario.get("authorization"):
        handler._send(401, b"wrong mobile key")
        return
    handler._send(int(scenario.get("status", 200)),
                  scenario.get("body", "").encode("utf-8"),
                  [("Content-Type", "application/json")])


def handle_log(handler, query):
    key = query.get("key", [""])[0]
    with _log_lock:
        entries = list(_log.get(key, []))
    handler._send(200, json.dumps(entries).encode(),
                  [("Content-Type", "application/json")])
