"""The update protocol as the local update service (update_service.py) and
the network test server (components/winhttp/test/test_server.py) speak it:
checks of a request's form, the request-signing proof of an answer, and the
test server's answers driven by test controls.

The test server signs its answers with request signing keys made when it
starts (python3-cryptography); only their public halves leave its state
directory, through info.txt. The update service signs with the deployment's
keys (deployment_keys.py).

Keys: an ECDSA P-256 key ("cup_ecdsa_key_hex=", DER SubjectPublicKeyInfo)
and, where python3-cryptography has ML-DSA, an ML-DSA-44 key
("cup_mldsa44_key_hex=").

/update answers POSTs. The request's own query carries the signing values
(cup2key, cup2hreq) and these test controls:
  status=N          HTTP status of the answer (default 200)
  retry_after=N     an X-Retry-After header
  proof=MODE        valid (default), none, bad-signature, wrong-hash,
                    body-changed (the body is changed after signing)
  proof_in=WHERE    header (X-Cup-Server-Proof, default), etag ("..."),
                    etag-weak (W/"...")
  headers=0|1       whether the X-Zemb-Update-* headers must be there (1) or
                    must not (0); unchecked when absent
  token=T           names the exchange in /update-log
  cohort=C, cohorthint=H, cohortname=N
                    these cohort values in every application's answer (an
                    empty value is sent as the empty string)
  daystart=0        no "daystart" in the answer
  data=D            every application's answer has one "install" data item
                    (index "verbose") with the contents D
  answer=garbage    an answer that is not an update response
  update=V          every application is offered version V through one
                    pipeline: "download" (from update_url, of update_size
                    bytes with hash update_hash) then "crx3" (same hash,
                    with the installer's "path" and "arguments" from
                    update_path and update_arguments when given)
The answer is ")]}'" and a protocol "4.0" response with one "noupdate"
application per requested one (unless update=V), plus "request_checks": the
list of what the server found wrong with the request (empty when nothing).

/update-log[token] is the JSON list of the requests /update received with
that token: {"query", "headers", "body", "checks"} each, "checks" being the
request's "request_checks".
"""

import base64
import hashlib
import json
import os
import re
import threading

from deployment_keys import public_der

_log_lock = threading.Lock()
_log = {}

_ECDSA_FILE = "cup_ecdsa.pem"
_MLDSA_FILE = "cup_mldsa44.bin"


def make_keys(state_dir):
    """Makes the signing keys once per state directory; returns the info
    lines of their public halves."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    path = os.path.join(state_dir, _ECDSA_FILE)
    if not os.path.exists(path):
        key = ec.generate_private_key(ec.SECP256R1())
        with open(path + ".tmp", "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
        os.replace(path + ".tmp", path)
    lines = ["cup_ecdsa_key_hex=" + public_der(_ecdsa_key(state_dir)).hex()]
    mldsa = _mldsa_key(state_dir)
    if mldsa is not None:
        lines.append("cup_mldsa44_key_hex=" + public_der(mldsa).hex())
    return lines


def _ecdsa_key(state_dir):
    from cryptography.hazmat.primitives import serialization
    with open(os.path.join(state_dir, _ECDSA_FILE), "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def _mldsa_key(state_dir):
    try:
        from cryptography.hazmat.primitives.asymmetric import mldsa
    except ImportError:
        return None
    path = os.path.join(state_dir, _MLDSA_FILE)
    if not os.path.exists(path):
        try:
            key = mldsa.MLDSA44PrivateKey.generate()
        except Exception:  # the backend may lack it
            return None
        with open(path + ".tmp", "wb") as out:
            out.write(key.private_bytes_raw())
        os.replace(path + ".tmp", path)
    with open(path, "rb") as f:
        return mldsa.MLDSA44PrivateKey.from_seed_bytes(f.read())


def _sorted_keys_checks(text):
    problems = []

    def hook(pairs):
        keys = [k for k, _ in pairs]
        if keys != sorted(keys, key=lambda k: k.encode()):
            problems.append("keys not sorted: %s" % ",".join(keys))
        if len(set(keys)) != len(keys):
            problems.append("duplicate keys: %s" % ",".join(keys))
        return dict(pairs)

    try:
        value = json.loads(text, object_pairs_hook=hook)
    except ValueError as error:
        return None, ["body is not JSON: %s" % error]
    return value, problems


def check_request(handler, query, body):
    problems = []
    text = body.decode("utf-8", "replace")
    if handler.headers.get("Content-Type") != "application/json":
        problems.append("content type %r" % handler.headers.get("Content-Type"))
    value, found = _sorted_keys_checks(text)
    problems += found
    if re.search(r'[\r\n]|": |, "', text):
        problems.append("body is not compact")
    request = value.get("request") if isinstance(value, dict) else None
    if not isinstance(request, dict) or len(value) != 1:
        return problems + ["no single \"request\" object"], []
    for key in ("protocol", "ismachine", "dedup", "acceptformat", "sessionid",
                "requestid", "@updater", "prodversion", "updaterversion",
                "@os", "arch", "hw", "os"):
        if key not in request:
            problems.append("missing request key " + key)
    if request.get("protocol") != "4.0":
        problems.append("protocol %r" % request.get("protocol"))
    for key in ("sessionid", "requestid"):
        if not re.fullmatch(r"\{[0-9a-fA-F-]{36}\}", str(request.get(key))):
            problems.append("%s %r" % (key, request.get(key)))
    apps = request.get("apps", [])
    if not isinstance(apps, list):
        problems.append("apps is not a list")
        apps = []
    app_ids = [app.get("appid") if isinstance(app.get("appid"), str) else ""
               for app in apps if isinstance(app, dict)]

    cup2key = query.get("cup2key", [None])[0]
    cup2hreq = query.get("cup2hreq", [None])[0]
    if cup2key is not None:
        match = re.fullmatch(r"(\d+|ML-DSA-44-\d+):([A-Za-z0-9_-]{43})",
                             cup2key)
        if not match:
            problems.append("cup2key %r" % cup2key)
        else:
            nonce = base64.urlsafe_b64decode(match.group(2) + "=")
            if len(nonce) != 32:
                problems.append("nonce of %d bytes" % len(nonce))
        if cup2hreq != hashlib.sha256(body).hexdigest():
            problems.append("cup2hreq %r is not the body's hash" % cup2hreq)

    wanted = query.get("headers", [None])[0]
    names = ("X-Zemb-Update-Updater", "X-Zemb-Update-Interactivity",
             "X-Zemb-Update-AppId")
    if wanted == "1":
        for name in names:
            if handler.headers.get(name) is None:
                problems.append("missing header " + name)
        expected = ",".join(app_ids[:30])
        if handler.headers.get("X-Zemb-Update-AppId", expected) != expected:
            problems.append("X-Zemb-Update-AppId %r" %
                            handler.headers.get("X-Zemb-Update-AppId"))
        if handler.headers.get("X-Zemb-Update-Interactivity") not in (
                None, "fg", "bg"):
            problems.append("interactivity %r" %
                            handler.headers.get("X-Zemb-Update-Interactivity"))
    elif wanted == "0":
        for name in names:
            if handler.headers.get(name) is not None:
                problems.append("unexpected header " + name)
    return problems, app_ids


def cup_digest(cup2key, request_hash, answer):
    """What a proof signs: the request's hash, the answer's hash and the
    client's key id and nonce text."""
    return hashlib.sha256(request_hash + hashlib.sha256(answer).digest() +
                          cup2key.encode()).digest()


def sign_digest(key, digest):
    """An ECDSA P-256 (SHA-256) or ML-DSA-44 signature of `digest`."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec

    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(digest, ec.ECDSA(hashes.SHA256()))
    return key.sign(digest)


def proof_text(key, cup2key, request_hash, answer):
    """The X-Cup-Server-Proof value: signature and request hash in hex."""
    signature = sign_digest(key, cup_digest(cup2key, request_hash, answer))
    return signature.hex() + ":" + request_hash.hex()


def _test_server_key(state_dir, cup2key):
    if cup2key.startswith("ML-DSA-44-"):
        return _mldsa_key(state_dir)
    return _ecdsa_key(state_dir)


def _crx3_operation(digest, query):
    operation = {"type": "crx3", "in": {"sha256": digest}}
    for control, key in (("update_path", "path"),
                         ("update_arguments", "arguments")):
        if control in query:
            operation[key] = query[control][0]
    return operation


def _answer_app(app_id, query):
    app = {"appid": app_id, "status": "ok",
           "updatecheck": {"status": "noupdate"}}
    for key in ("cohort", "cohorthint", "cohortname"):
        if key in query:
            app[key] = query[key][0]
    if "data" in query:
        app["data"] = [{"status": "ok", "name": "install",
                        "index": "verbose", "#text": query["data"][0]}]
    version = query.get("update", [None])[0]
    if version is not None:
        digest = query.get("update_hash", [""])[0]
        app["updatecheck"] = {
            "status": "ok", "nextversion": version,
            "pipelines": [{"pipeline_id": "full", "operations": [
                {"type": "download",
                 "urls": [{"url": query.get("update_url", [""])[0]}],
                 "size": int(query.get("update_size", ["0"])[0]),
                 "out": {"sha256": digest}},
                _crx3_operation(digest, query)]}]}
    return app


def handle_update(handler, state_dir, query, body):
    token = query.get("token", [""])[0]
    problems, app_ids = check_request(handler, query, body)
    with _log_lock:
        _log.setdefault(token, []).append({
            "query": {k: v[0] for k, v in query.items()},
            "headers": {k: v for k, v in handler.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "checks": problems,
        })
    answer_apps = [_answer_app(app_id, query) for app_id in app_ids]
    response = {"protocol": "4.0", "apps": answer_apps}
    if query.get("daystart", ["1"])[0] != "0":
        response["daystart"] = {"elapsed_days": 6000}
    answer = (")]}'" + json.dumps({
        "response": response,
        "request_checks": problems}, sort_keys=True)).encode()
    if query.get("answer", [None])[0] == "garbage":
        answer = b")]}'this is not an update response"

    headers = []
    retry_after = query.get("retry_after", [None])[0]
    if retry_after is not None:
        headers.append(("X-Retry-After", retry_after))
    cup2key = query.get("cup2key", [None])[0]
    mode = query.get("proof", ["valid"])[0]
    if cup2key is not None and mode != "none":
        request_hash = hashlib.sha256(body).digest()
        if mode == "wrong-hash":
            request_hash = hashlib.sha256(b"another request").digest()
        key = _test_server_key(state_dir, cup2key)
        signature = bytearray(
            sign_digest(key, cup_digest(cup2key, request_hash, answer))
            if key is not None else b"")
        if mode == "bad-signature" and signature:
            signature[len(signature) // 2] ^= 0x01
        if mode == "body-changed":
            answer += b" "
        proof = bytes(signature).hex() + ":" + request_hash.hex()
        where = query.get("proof_in", ["header"])[0]
        if where == "etag":
            headers.append(("ETag", '"%s"' % proof))
        elif where == "etag-weak":
            headers.append(("ETag", 'W/"%s"' % proof))
        else:
            headers.append(("X-Cup-Server-Proof", proof))
    handler._send(int(query.get("status", ["200"])[0]), answer, headers)


def handle_log(handler, query):
    token = query.get("token", [""])[0]
    with _log_lock:
        entries = list(_log.get(token, []))
    handler._send(200, json.dumps(entries).encode(),
                  [("Content-Type", "application/json")])
