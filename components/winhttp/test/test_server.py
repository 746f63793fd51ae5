#!/usr/bin/env python3
"""Local HTTP and HTTPS server for the network fetcher tests.

  test_server.py start STATE_DIR [GATEWAY_PORT]
                                   make the test CA and server certificate
                                   (openssl) if missing, start the server on
                                   free ports of 127.0.0.1 and write
                                   STATE_DIR/info.txt; returns when serving
  test_server.py stop STATE_DIR    stop the server started there

GATEWAY_PORT opens one more HTTPS listener on that fixed port, for programs
whose telemetry gateway is built in as "localhost:GATEWAY_PORT" (they cannot
be told a free port); it serves the same paths. When the port is taken the
server runs without it.

info.txt holds "http_port=", "https_port=", "gateway_port=" (0 without the
fixed listener) and "ca_der_hex=" lines. The
HTTPS certificate names "localhost" as a DNS name, signed by the test CA; the
tests trust that CA for their own run only. The server ends by itself after
two hours, should nobody stop it.

Paths (query arguments in brackets):
  /echo                    200; body: the request line, its headers and body
  /respond[status, h=Name:Value ..., body]
                           the given status, headers and body
  /bytes[n, nolength]      n bytes (i % 251); without Content-Length (the
                           connection closes) when nolength is given
  /endless                 200 without Content-Length and a body of zeros
                           that never ends (the connection closes when the
                           client goes away)
  /truncated[announce, send]
                           announces Content-Length "announce", sends "send"
                           bytes, closes the connection
  /slow[n]                 announces n bytes, sends 16 KiB, then one byte a
                           second until done or the client goes away
  /trickle[n, rate]        announces n bytes (i % 251) and sends them at
                           "rate" bytes a second (4096 by default), a tenth
                           of that ten times a second, until done or the
                           client goes away
  /gzip[text]              "text", gzip-encoded (Content-Encoding: gzip)
  /big-header[size]        200 with one header of "size" bytes
  /redirect-loop           302 to itself
  /garbage                 bytes that are no HTTP response, then close
  /pac[delay, proxy]       a PAC script answering "PROXY <proxy>", after
                           "delay" seconds
  /count[contains]         body: how many requests so far had "contains" in
                           their request target
  /files/NAME              the file NAME of STATE_DIR/files (a plain name;
                           tests write there through the info file's
                           directory); 404 when absent
  /update, /api/v1/update, /update-log
                           the update protocol with test controls
                           (tools/update_service/update_protocol.py); info.txt
                           also names its public signing keys
  /msdk/evalx/contexts/C, /flags-log
                           the feature-flag service (flag_server.py)
  /otel-v2/v1/logs, /otel-log[credential]
                           the telemetry gateway (otel_gateway.py)
  /proxy/start, /proxy/log, /proxy/stop
                           real proxy servers of the tests' own
                           (proxy_servers.py)
An absolute request target (a request sent to this server as a proxy) is
answered 200 with "X-Proxied: 1" and the body "proxied <target>".
"""

import gzip
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import flag_server
import otel_gateway
import proxy_servers

# The update protocol side and the certificates come from the local update
# service, which grew out of this server.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "tools", "update_service"))
import background  # noqa: E402
import certificates  # noqa: E402
import update_protocol  # noqa: E402

LIFETIME_SECONDS = 2 * 60 * 60

_requests_lock = threading.Lock()
_request_targets = []


def _pattern(n):
    return bytes(i % 251 for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BrackenfoldTestServer/1.0"
    # Where the update server's signing keys are; set before serving.
    state_dir = None

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), format % args))

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_PUT(self):
        self._handle()

    def do_DELETE(self):
        self._handle()

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        with _requests_lock:
            _request_targets.append(self.path)
        body = self._body()
        if self.path.startswith("http://") or self.path.startswith("https://"):
            self._send(200, b"proxied " + self.path.encode(),
                       [("X-Proxied", "1")])
            return
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        arg = lambda name, default=None: query.get(name, [default])[0]
        route = parsed.path

        if route == "/echo":
            text = "%s %s\n" % (self.command, self.path)
            for name, value in self.headers.items():
                text += "%s: %s\n" % (name, value)
            text += "\n"
            self._send(200, text.encode() + body)
        elif route == "/respond":
            headers = [tuple(h.split(":", 1)) for h in query.get("h", [])]
            self._send(int(arg("status", "200")), arg("body", "").encode(),
                       headers)
        elif route == "/bytes":
            data = _pattern(int(arg("n", "0")))
            if arg("nolength") is not None:
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True
            else:
                self._send(200, data)
        elif route == "/endless":
            # Never ends: 64 KiB of zeros after another, without a length,
            # until the client goes away (or an hour has passed).
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = bytes(65536)
            deadline = time.monotonic() + 3600
            try:
                while time.monotonic() < deadline:
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif route == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", arg("announce"))
            # Bytes past the announced length must not reach the client's
            # next request on a connection it kept.
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(_pattern(int(arg("send"))))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif route == "/slow":
            n = int(arg("n", "1000000"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = _pattern(n)
            try:
                self.wfile.write(data[:16384])
                self.wfile.flush()
                for i in range(16384, n):
                    time.sleep(1)
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif route == "/trickle":
            n = int(arg("n", "0"))
            step = max(1, int(arg("rate", "4096")) // 10)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = _pattern(n)
            try:
                for i in range(0, n, step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        elif route == "/gzip":
            self._send(200, gzip.compress(arg("text", "").encode()),
                       [("Content-Encoding", "gzip")])
        elif route == "/big-header":
            self._send(200, b"ok", [("X-Big", "a" * int(arg("size")))])
        elif route == "/redirect-loop":
            self._send(302, b"", [("Location", "/redirect-loop")])
        elif route == "/garbage":
            self.wfile.write(b"\x00\xffNOT HTTP AT ALL\r\n\x01\x02\x03" * 64)
            self.wfile.flush()
            self.close_connection = True
        elif route == "/pac":
            time.sleep(float(arg("delay", "0")))
            script = ('function FindProxyForURL(url, host) '
                      '{ return "PROXY %s"; }\n' % arg("proxy"))
            self._send(200, script.encode(),
                       [("Content-Type",
                         "application/x-ns-proxy-autoconfig")])
        elif route == "/count":
            needle = arg("contains", "")
            with _requests_lock:
                count = sum(1 for t in _request_targets
                            if needle in t and not t.startswith("/count"))
            self._send(200, str(count).encode())
        elif route.startswith("/files/"):
            name = route[len("/files/"):]
            path = os.path.join(Handler.state_dir, "files", name)
            if (not name or "/" in name or "\\" in name or
                    name.startswith(".") or not os.path.isfile(path)):
                self._send(404, b"no such file")
            else:
                with open(path, "rb") as f:
                    self._send(200, f.read())
        elif route in ("/update", "/api/v1/update"):
            update_protocol.handle_update(self, Handler.state_dir, query, body)
        elif route == "/update-log":
            update_protocol.handle_log(self, query)
        elif route.startswith(flag_server.PATH):
            flag_server.handle(self, Handler.state_dir, route)
        elif route == "/flags-log":
            flag_server.handle_log(self, query)
        elif route == otel_gateway.PATH:
            otel_gateway.handle(self, route, body)
        elif route == "/otel-log":
            otel_gateway.handle_log(self, query)
        elif route.startswith(proxy_servers.PATH):
            proxy_servers.handle(self, route, arg)
        else:
            self._send(404, b"not found: " + self.path.encode())


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many test programs connect at once; with the default backlog of 5 a
    # full queue drops their connections, which the client only tries again
    # after 1, 3, 7... seconds.
    request_queue_size = 128


def make_certificates(state_dir):
    certificates.make_certificates(state_dir,
                                   "Brackenfold Network Test Root CA")


def serve(state_dir, gateway_port):
    Handler.state_dir = state_dir
    proxy_servers.install_stop_on_exit()
    key_lines = update_protocol.make_keys(state_dir)
    http_server = Server(("127.0.0.1", 0), Handler)
    https_servers = [Server(("127.0.0.1", 0), Handler)]
    if gateway_port:
        try:
            https_servers.append(Server(("127.0.0.1", gateway_port), Handler))
        except OSError as error:
            sys.stderr.write("gateway port %d: %s\n" % (gateway_port, error))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(state_dir, "server.pem"),
                            os.path.join(state_dir, "server.key"))
    # The handshake runs in the request's own thread, so one stalled client
    # cannot hold up accepting the others.
    for https_server in https_servers:
        https_server.socket = context.wrap_socket(
            https_server.socket, server_side=True,
            do_handshake_on_connect=False)
    for server in [http_server] + https_servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(os.path.join(state_dir, "ca.der"), "rb") as ca:
        ca_hex = ca.read().hex()
    info = os.path.join(state_dir, "info.txt")
    with open(info + ".tmp", "w") as out:
        out.write("http_port=%d\nhttps_port=%d\ngateway_port=%d\n"
                  "ca_der_hex=%s\n" %
                  (http_server.server_address[1],
                   https_servers[0].server_address[1],
                   https_servers[1].server_address[1]
                   if len(https_servers) > 1 else 0, ca_hex))
        out.write("".join(line + "\n" for line in key_lines))
    os.replace(info + ".tmp", info)
    time.sleep(LIFETIME_SECONDS)


def start(state_dir, gateway_port):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)
    make_certificates(state_dir)
    return background.start(
        state_dir, "server",
        [sys.executable, os.path.abspath(__file__), "serve", state_dir,
         str(gateway_port)],
        os.path.join(state_dir, "info.txt"))


def stop(state_dir):
    return background.stop(state_dir, "server")


def main():
    if (len(sys.argv) not in (3, 4) or
            sys.argv[1] not in ("start", "stop", "serve") or
            (len(sys.argv) == 4 and not sys.argv[3].isdigit())):
        sys.stderr.write(__doc__)
        return 2
    action, state_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    gateway_port = int(sys.argv[3]) if len(sys.argv) == 4 else 0
    if action == "start":
        return start(state_dir, gateway_port)
    if action == "stop":
        return stop(state_dir)
    serve(state_dir, gateway_port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
