"""A stand-in of the telemetry gateway on the local test server.

POST /otel-v2/v1/logs takes an OTLP/HTTP log export as the updater sends
it and checks the request: "Authorization" of the form "Basic <base64>",
"Content-Type: application/x-protobuf", "Content-Encoding: gzip" and a body
that gunzips to a protobuf message (checked with `protoc --decode_raw`). It
decodes the ExportLogsServiceRequest with the OTLP schema and keeps it under
the request's credential. A request that fails a check is answered 400 with
the failed checks, one without a Basic credential 401; others 200 with an
empty body.

/otel-log[credential] is the JSON list of the requests received with that
credential: {"path", "checks", "resource", "scope", "records"} each, where a
record is {"severity_number", "severity_text", "body", "attributes"} and a
value is {"string": s}, {"bool": b}, {"int": i}, {"double": d} or
{"bytes": hex}.
"""

import gzip
import json
import struct
import subprocess
import threading

_log_lock = threading.Lock()
_log = {}

PATH = "/otel-v2/v1/logs"


def _varint(data, pos):
    value = shift = 0
    while True:
        if pos >= len(data):
            raise ValueError("truncated varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def _fields(data):
    """(number, wire type, value) of each field of one message."""
    pos = 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(data, pos)
        elif wire == 1:
            value = data[pos:pos + 8]
            pos += 8
        elif wire == 2:
            length, pos = _varint(data, pos)
            value = data[pos:pos + length]
            pos += length
        elif wire == 5:
            value = data[pos:pos + 4]
            pos += 4
        else:
            raise ValueError("wire type %d" % wire)
        if pos > len(data):
            raise ValueError("truncated field")
        yield number, wire, value


def _any_value(data):
    for number, _, value in _fields(data):
        if number == 1:
            return {"string": value.decode("utf-8")}
        if number == 2:
            return {"bool": bool(value)}
        if number == 3:
            return {"int": value - (1 << 64) if value >= 1 << 63 else value}
        if number == 4:
            return {"double": struct.unpack("<d", value)[0]}
        if number == 7:
            return {"bytes": value.hex()}
    return {}


def _attributes(fields, number_of_attributes):
    result = {}
    for number, _, value in fields:
        if number != number_of_attributes:
            continue
        key, any_value = "", {}
        for n, _, v in _fields(value):
            if n == 1:
                key = v.decode("utf-8")
            elif n == 2:
                any_value = _any_value(v)
        result[key] = any_value
    return result


def _record(data):
    fields = list(_fields(data))
    record = {"severity_number": 0, "severity_text": "", "body": {},
              "attributes": _attributes(fields, 6)}
    for number, _, value in fields:
        if number == 2:
            record["severity_number"] = value
        elif number == 3:
            record["severity_text"] = value.decode("utf-8")
        elif number == 5:
            record["body"] = _any_value(value)
    return record


def _decode(body):
    """The resource, scope and records of an ExportLogsServiceRequest."""
    out = {"resource": {}, "scope": {}, "records": []}
    for number, _, resource_logs in _fields(body):
        if number != 1:
            continue
        for n, _, value in _fields(resource_logs):
            if n == 1:
                out["resource"] = _attributes(list(_fields(value)), 1)
            elif n == 2:
                for m, _, item in _fields(value):
                    if m == 1:
                        scope = {"name": "", "version": ""}
                        for k, _, v in _fields(item):
                            if k == 1:
                                scope["name"] = v.decode("utf-8")
                            elif k == 2:
                                scope["version"] = v.decode("utf-8")
                        out["scope"] = scope
                    elif m == 2:
                        out["records"].append(_record(item))
    return out


def handle(handler, route, body):
    checks = []
    authorization = handler.headers.get("Authorization", "")
    if not authorization.startswith("Basic ") or len(authorization) <= 6:
        handler._send(401, b"no Basic credential")
        return
    credential = authorization[len("Basic "):]
    if handler.command != "POST":
        checks.append("method " + handler.command)
    if handler.headers.get("Content-Type") != "application/x-protobuf":
        checks.append("content type %s" % handler.headers.get("Content-Type"))
    if handler.headers.get("Content-Encoding") != "gzip":
        checks.append("content encoding %s" %
                      handler.headers.get("Content-Encoding"))
    entry = {"path": route, "checks": checks}
    try:
        plain = gzip.decompress(body)
    except (OSError, EOFError):
        checks.append("body is not gzip")
        plain = None
    if plain is not None:
        raw = subprocess.run(["protoc", "--decode_raw"], input=plain,
                             capture_output=True)
        if raw.returncode != 0:
            checks.append("body is not protobuf")
        else:
            try:
                entry.update(_decode(plain))
            except (ValueError, UnicodeDecodeError) as error:
                checks.append("cannot decode: %s" % error)
    with _log_lock:
        _log.setdefault(credential, []).append(entry)
    if checks:
        handler._send(400, "\n".join(checks).encode())
    else:
        handler._send(200, b"", [("Content-Type", "application/x-protobuf")])


def handle_log(handler, query):
    credential = query.get("credential", [""])[0]
    with _log_lock:
        entries = list(_log.get(credential, []))
    handler._send(200, json.dumps(entries).encode(),
                  [("Content-Type", "application/json")])
