#!/usr/bin/env python3
"""qvfleet run against a scripted HTTPS collector on loopback.

The collector answers by endpoint, so that one run shows every path of the
client: what it sends (token, headers, body), that an endpoint keeps one
connection across its files, that 503 and dropped connections are retried
and then succeed, that a 4xx fails the file at once, and the summary and
exit status that follow.

    run_test.py --bin build/bin
"""
import argparse
import gzip
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

FILES = 3

# endpoint index -> what the collector does with its requests
#   ok: 201;  busy: the first request of each file gets 503 Retry-After 0;
#   drop: the first request of each file loses its connection unanswered;
#   refuse: 400;  down: always 503 (the client gives up after its tries)
BEHAVIOUR = ["ok", "ok", "busy", "drop", "refuse", "down"]
TRIES = 3


class Collector(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, digests):
        super().__init__(address, Handler)
        self.digests = digests  # sha256(token) -> endpoint id
        self.lock = threading.Lock()
        self.seen = {}          # (endpoint, file name) -> requests
        self.connections = {}   # endpoint -> set of connection ids
        self.problems = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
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
        server = self.server
        body = self.rfile.read(int(self.headers["Content-Length"]))
        auth = self.headers.get("Authorization", "")
        endpoint = server.digests.get(hashlib.sha256(auth[len("Bearer "):].encode()).hexdigest())
        name = self.headers.get("X-Qv-File-Name", "")
        problems = []
        if not auth.startswith("Bearer ") or endpoint is None:
            problems.append("unknown token")
        if self.path != "/v1/logs" or self.headers.get("Content-Type") != "application/gzip":
            problems.append(f"path {self.path} or content type {self.headers.get('Content-Type')}")
        if self.headers.get("X-Qv-Endpoint") != endpoint:
            problems.append(f"X-Qv-Endpoint {self.headers.get('X-Qv-Endpoint')} for {endpoint}")
        if not re.fullmatch(rf"{endpoint}-[1-{FILES}]_[0-9a-f]{{16}}\.cl", name):
            problems.append(f"file name {name}")
        if self.headers.get("X-Qv-File-Sha256") != hashlib.sha256(body).hexdigest():
            problems.append("X-Qv-File-Sha256 does not match the body")
        try:
            gzip.decompress(body)
        except Exception as e:
            problems.append(f"body is not gzip: {e}")
        with server.lock:
            server.problems += problems
            tries = server.seen[(endpoint, name)] = server.seen.get((endpoint, name), 0) + 1
            server.connections.setdefault(endpoint, set()).add(self.client_address[1])  # the client port
        behaviour = BEHAVIOUR[int(endpoint[2:])] if endpoint else "refuse"
        if behaviour == "busy" and tries == 1 or behaviour == "down":
            return self.answer(503, "stream busy\n", [("Retry-After", "0")])
        if behaviour == "drop" and tries == 1:
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if behaviour == "refuse":
            return self.answer(400, "not one whole gzip member\n", [("Connection", "close")])
        self.answer(201, json.dumps({"id": f"{endpoint}/{name}", "duplicate": tries > 1}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    qvfleet = os.path.join(args.bin, "qvfleet")
    work = tempfile.mkdtemp(prefix="qvfleet-run-test.")
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAILED:", what)

    try:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=run test",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        tokens, digests_file = os.path.join(work, "fleet.tokens"), os.path.join(work, "collector.tokens")
        subprocess.run([qvfleet, "tokens", "--endpoints", str(len(BEHAVIOUR)), "--out", tokens,
                        "--collector-tokens", digests_file], check=True)
        with open(digests_file) as f:
            digests = {d: e for e, d in (line.split() for line in f)}

        server = Collector(("127.0.0.1", 0), digests)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"https://127.0.0.1:{server.server_address[1]}"

        run = subprocess.run([qvfleet, "run", "--url", url, "--ca", cert, "--tokens", tokens, "--files", str(FILES),
                              "--records", "5", "--concurrency", "3", "--tries", str(TRIES)],
                             capture_output=True, text=True, timeout=120)
        server.shutdown()
        print(run.stdout + run.stderr)
        summary = json.loads(run.stdout.strip().splitlines()[-1])
        total = len(BEHAVIOUR) * FILES
        failed = 2 * FILES  # refuse, down
        check(server.problems == [], f"requests as sent: {server.problems[:5]}")
        check(summary["endpoints"] == len(BEHAVIOUR) and summary["files"] == total
              and summary["records"] == total * 5, f"counts {summary}")
        check(summary["acked"] == total - failed and summary["failed"] == failed, f"acked/failed {summary}")
        # busy and drop: one retry per file; down: TRIES - 1 per file; refuse: none.
        check(summary["retried"] == 2 * FILES + (TRIES - 1) * FILES, f"retried {summary}")
        check(run.returncode == 1, f"exit status {run.returncode} with failed files")
        refused = [(e, n) for (e, n), c in server.seen.items() if e == "ep000004"]
        check(len(refused) == FILES and all(server.seen[k] == 1 for k in refused), "a 4xx file was sent again")
        check("400 not one whole gzip member" in run.stderr, "the collector's reason is not reported")
        for token in open(tokens).read().split()[1::2]:
            check(token not in run.stdout + run.stderr, "a token was printed")
        # An endpoint that nothing disturbs keeps one connection for all its files.
        for endpoint in ("ep000000", "ep000001", "ep000002"):
            check(len(server.connections.get(endpoint, ())) == 1,
                  f"{endpoint} used {len(server.connections.get(endpoint, ()))} connections")
        check(len(server.connections.get("ep000003", ())) == FILES + 1,
              f"ep000003 used {len(server.connections.get('ep000003', ()))} connections for {FILES} drops")

        # A collector whose certificate does not chain to --ca is never sent a file.
        other = os.path.join(work, "other.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", os.path.join(work, "other.key"), "-out", other, "-days", "1",
                        "-subj", "/CN=other", "-addext", "subjectAltName=IP:127.0.0.1"], check=True,
                       capture_output=True)
        server = Collector(("127.0.0.1", 0), digests)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"https://127.0.0.1:{server.server_address[1]}"
        run = subprocess.run([qvfleet, "run", "--url", url, "--ca", other, "--tokens", tokens, "--files", "1",
                              "--records", "1", "--tries", "1"], capture_output=True, text=True, timeout=60)
        server.shutdown()
        summary = json.loads(run.stdout.strip().splitlines()[-1])
        check(summary["failed"] == len(BEHAVIOUR) and not server.seen and run.returncode == 1,
              f"unverified collector: {summary}, {len(server.seen)} files received")
        # Plain http would carry the token in the clear.
        run = subprocess.run([qvfleet, "run", "--url", url.replace("https", "http"), "--ca", cert, "--tokens", tokens,
                              "--files", "1"], capture_output=True, text=True, timeout=60)
        check(run.returncode == 2 and "https" in run.stderr, f"http URL: exit {run.returncode} {run.stderr}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("run_test:", "FAILED" if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
