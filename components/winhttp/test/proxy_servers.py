"""Real proxy servers (tinyproxy) that the network tests start and stop
through the test server, so that each test gets a proxy of its own:

  /proxy/start[auth=USER:PASSWORD]
                 starts a proxy on a free port of 127.0.0.2; it asks for
                 that Basic login (407) when "auth" is given. Body: its
                 address, "127.0.0.2:PORT"
  /proxy/down    reserves an address of the proxies where nothing listens
                 (its port is bound, not listening, so no other server
                 takes it): a proxy that is down. Body: the address
  /proxy/log[port]
                 the proxy's connection log: one "Request ...: <request
                 line>" line per request it received, CONNECT included
  /proxy/stop[port]
                 stops that proxy

Every proxy still running ends with the server, and by itself after two
hours at the latest.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

PATH = "/proxy/"
LIFETIME_SECONDS = 2 * 60 * 60
# A loopback address that no server of the tests uses: a client may treat
# a request for a host of the proxy's own name as one for the proxy itself.
ADDRESS = "127.0.0.2"

_lock = threading.Lock()
# port -> (process, directory), or (None, socket) for a proxy that is down
_proxies = {}


def _free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def _listening(port):
    try:
        with socket.create_connection((ADDRESS, port), timeout=0.2):
            return True
    except OSError:
        return False


def _start(auth):
    binary = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
    if not os.path.exists(binary):
        return None, "tinyproxy is not installed"
    if auth is not None and (":" not in auth or any(
            c.isspace() or c == '"' for c in auth)):
        return None, "auth must be USER:PASSWORD"
    directory = tempfile.mkdtemp(prefix="winhttp-test-proxy-")
    port = _free_port()
    lines = [
        "Port %d" % port,
        "Listen " + ADDRESS,
        "Timeout 60",
        "MaxClients 50",
        'LogFile "%s"' % os.path.join(directory, "proxy.log"),
        "LogLevel Connect",
    ]
    if auth is not None:
        user, password = auth.split(":", 1)
        lines.append("BasicAuth %s %s" % (user, password))
    config = os.path.join(directory, "tinyproxy.conf")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    process = subprocess.Popen(
        ["timeout", str(LIFETIME_SECONDS), binary, "-d", "-c", config],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not _listening(port):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            process.wait()
            shutil.rmtree(directory, ignore_errors=True)
            return None, "tinyproxy did not start"
        time.sleep(0.05)
    with _lock:
        _proxies[port] = (process, directory)
    return port, None


def _down():
    s = socket.socket()
    s.bind((ADDRESS, 0))
    port = s.getsockname()[1]
    with _lock:
        _proxies[port] = (None, s)
    return port


def _stop(port):
    with _lock:
        entry = _proxies.pop(port, None)
    if not entry:
        return False
    process, directory = entry
    if process is None:
        directory.close()
        return True
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    shutil.rmtree(directory, ignore_errors=True)
    return True


def stop_all():
    with _lock:
        ports = list(_proxies)
    for port in ports:
        _stop(port)


def install_stop_on_exit():
    """Ends every proxy when the server is told to stop (SIGTERM)."""
    def on_term(signum, frame):
        stop_all()
        os._exit(0)
    signal.signal(signal.SIGTERM, on_term)


def _port_arg(arg):
    text = arg("port", "")
    return int(text) if text.isdigit() else 0


def handle(handler, route, arg):
    if route == PATH + "start":
        port, error = _start(arg("auth"))
        if error:
            handler._send(500, error.encode())
        else:
            handler._send(200, ("%s:%d" % (ADDRESS, port)).encode())
    elif route == PATH + "down":
        handler._send(200, ("%s:%d" % (ADDRESS, _down())).encode())
    elif route == PATH + "log":
        with _lock:
            entry = _proxies.get(_port_arg(arg))
        if not entry or entry[0] is None:
            handler._send(404, b"no such proxy")
            return
        try:
            with open(os.path.join(entry[1], "proxy.log"), "rb") as f:
                text = f.read()
        except OSError:
            text = b""
        handler._send(200, text)
    elif route == PATH + "stop":
        if _stop(_port_arg(arg)):
            handler._send(200, b"stopped")
        else:
            handler._send(404, b"no such proxy")
    else:
        handler._send(404, b"not found")
