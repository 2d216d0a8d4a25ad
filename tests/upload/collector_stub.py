#!/usr/bin/env python3
"""A stand-in collector for the upload tests: HTTPS on a free loopback port.

Answers each POST /v1/logs with the next step of --steps (the last step
repeats) and appends what it got to --record as one JSON line per request:
the path, the headers, the body's size and SHA-256, and the connection's
number (requests on one kept-alive connection share it).

Steps: "201", "400:REASON", "503:SECONDS" (Retry-After), "hang" (never
answers), "drop" (closes the connection without answering).
The chosen port is written to --port-file once the server listens.
"""
import argparse
import hashlib
import http.server
import itertools
import json
import os
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--steps", default="201")
args = parser.parse_args()

steps = args.steps.split(",")
lock = threading.Lock()
served = itertools.count()
connections = itertools.count(1)


def next_step():
    with lock:
        return steps[min(next(served), len(steps) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection_number = next(connections)

    def log_message(self, *unused):
        pass

    def answer(self, status, body, extra=()):
        data = body.encode()
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        sha = hashlib.sha256(body).hexdigest()
        with lock:
            with open(args.record, "a") as record:
                record.write(json.dumps({
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "size": len(body),
                    "sha256": sha,
                    "connection": self.connection_number,
                }) + "\n")
        step = next_step()
        kind, _, detail = step.partition(":")
        if kind == "201":
            name = self.headers.get("X-Qv-File-Name", "")
            endpoint = self.headers.get("X-Qv-Endpoint", "")
            self.answer(201, json.dumps({"id": f"{endpoint}/{name}/{sha}", "duplicate": False}),
                        [("Content-Type", "application/json")])
        elif kind == "503":
            self.answer(503, "stream full\n", [("Retry-After", detail)])
        elif kind == "hang":
            time.sleep(3600)
        elif kind == "drop":
            self.close_connection = True
        else:
            self.answer(int(kind), detail + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
temp = args.port_file + ".tmp"
with open(temp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(temp, args.port_file)
server.serve_forever()
