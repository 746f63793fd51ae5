#!/usr/bin/env python3
"""Stands in for the crash service in the crash-upload test.

usage: crash_server.py PORT_FILE RECORD_FILE

Listens on 127.0.0.1, writes its port to PORT_FILE, and answers the first
POST with 200 and the body "report-7", having first written the request's
content type and body to RECORD_FILE (the content-type line, then the
body); then it exits. Both files are moved into place whole.

It stays up as long as its test does: writing the minidump before the
upload can take Wine minutes under load, so no fixed limit would do. It
exits once PORT_FILE is gone (the test's temporary folder removed, whether
the test passed or not), or after fifteen minutes, the test program's own
limit, when nothing removed it.
"""
import http.server
import os
import sys
import threading
import time

# The test program is ended at fifteen minutes: nothing waits longer.
LAST_RESORT_SECONDS = 15 * 60
# How often the server looks for its port file.
WATCH_SECONDS = 0.5


def write_whole(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        # The record is there before the answer: the test reads it as soon
        # as the handler has taken the answer.
        content_type = self.headers.get("Content-Type", "").encode()
        write_whole(sys.argv[2], content_type + b"\n" + body)
        answer = b"report-7"
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        threading.Thread(target=self.server.shutdown).start()

    def log_message(self, *args):
        pass


def watch(server, port_file):
    deadline = time.monotonic() + LAST_RESORT_SECONDS
    while os.path.exists(port_file) and time.monotonic() < deadline:
        time.sleep(WATCH_SECONDS)
    server.shutdown()


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    write_whole(sys.argv[1], str(server.server_address[1]).encode())
    threading.Thread(target=watch, args=(server, sys.argv[1]),
                     daemon=True).start()
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
