#!/usr/bin/env python3
"""A stand-in collector for the upload tests: HTTPS on a free loopback port.

Answers each POST /v1/logs with the next step of --steps (the last step
repeats) and appends what it got to --record as one JSON line per request:
the path, the headers, the body's size and SHA-256, and the connection's
number (requests on one kept-alive connection share it).

Steps: "201", "400:REASON", "503:SECONDS" (Retry-After), "hang" (never
answers), "drop" (closes the connection without answering).
The chosen port is written to --port-file once the server listens.

With --proxy-port-file it is also an HTTP CONNECT proxy (plain TCP, on a port
of its own) that tunnels to loopback addresses only, and appends each
CONNECT's target and Proxy-Authorization header to --proxy-record.
"""
import argparse
import hashlib
import http.server
import itertools
import json
import os
import select
import socket
import socketserver
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--steps", default="201")
parser.add_argument("--proxy-port-file")
parser.add_argument("--proxy-record")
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


def write_port(path, port):
    temp = path + ".tmp"
    with open(temp, "w") as f:
        f.write(str(port))
    os.rename(temp, path)


class Tunnel(socketserver.StreamRequestHandler):
    def handle(self):
        request = self.rfile.readline().decode("latin-1").split()
        headers = {}
        while True:
            line = self.rfile.readline().decode("latin-1").strip()
            if not line:
                break
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        target = request[1] if len(request) > 1 else ""
        with lock:
            with open(args.proxy_record, "a") as record:
                record.write(json.dumps({"method": request[0] if request else "", "target": target,
                                         "authorization": headers.get("proxy-authorization", "")}) + "\n")
        host, _, port = target.rpartition(":")
        if request[:1] != ["CONNECT"] or host not in ("127.0.0.1", "[::1]", "localhost"):
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        peers = {self.connection: upstream, upstream: self.connection}
        while True:
            ready, _, _ = select.select(list(peers), [], [])
            for side in ready:
                data = side.recv(65536)
                if not data:
                    upstream.close()
                    return
                peers[side].sendall(data)


if args.proxy_port_file:
    proxy = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Tunnel)
    proxy.daemon_threads = True
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    write_port(args.proxy_port_file, proxy.server_address[1])

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
write_port(args.port_file, server.server_address[1])
server.serve_forever()
