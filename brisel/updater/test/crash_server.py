#!/usr/bin/env python3
"""Stands in for the crash service in the crash-upload test.

usage: crash_server.py PORT_FILE RECORD_FILE

Listens on 127.0.0.1, writes its port to PORT_FILE, answers the first POST
with 200 and the body "report-7", writes the request's content type and
body to RECORD_FILE (the content-type line, then the body) and exits. Both
files are moved into place whole. Gives up after two minutes.
"""
import http.server
import os
import sys
import threading


def write_whole(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        answer = b"report-7"
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        content_type = self.headers.get("Content-Type", "").encode()
        write_whole(sys.argv[2], content_type + b"\n" + body)
        threading.Thread(target=self.server.shutdown).start()

    def log_message(self, *args):
        pass


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Timer(120, server.shutdown).start()
    write_whole(sys.argv[1], str(server.server_address[1]).encode())
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
