#!/usr/bin/python3
"""A throwaway RFC 3161 time-stamp authority for the signing test: openssl's
ts command behind an HTTP responder on 127.0.0.1.

  timestamp_authority.py CONFIG
Prints "listening on 127.0.0.1:PORT" once it takes requests; each POST of a
time-stamp query (application/timestamp-query) is answered with the reply
that "openssl ts -reply -config CONFIG" makes for it. It stops by itself
when its standard input closes, after 500 requests, or after 10 minutes.
"""

import http.server
import os
import select
import subprocess
import sys
import tempfile
import time

MAX_REQUESTS = 500
MAX_SECONDS = 600


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 (the name http.server calls)
        self.server.requests += 1
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", self.server.config,
                                   "-queryfile", query_file, "-out", reply_file],
                                  capture_output=True, text=True)
            if made.returncode != 0:
                sys.stderr.write(made.stderr)
                self.send_error(500, "no reply made")
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):  # noqa: A002 (the signature http.server calls)
        sys.stderr.write("timestamp_authority: " + format % args + "\n")


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.config = sys.argv[1]
    server.requests = 0
    server.timeout = 0.5
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    deadline = time.monotonic() + MAX_SECONDS
    while server.requests < MAX_REQUESTS and time.monotonic() < deadline:
        readable, _, _ = select.select([sys.stdin], [], [], 0)
        if readable and not sys.stdin.buffer.read1(4096):
            break  # the test has ended
        server.handle_request()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
