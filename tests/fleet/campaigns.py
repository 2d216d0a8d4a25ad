#!/usr/bin/env python3
"""Fleet campaigns: qvfleet against qvcollect and nats-server on loopback.

Each campaign starts its own nats-server(s) on free loopback ports with
temporary folders, a throw-away certificate, qvcollect serve / store as it
needs them, and stops everything at the end. Every figure is printed; the
exit status is 0 when the campaign's goal held.

    campaigns.py --bin build/bin throughput|fleet10k|cluster|stores|idle
"""
import argparse
import glob
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

SEED = 14


def log(*parts):
    print("[campaign]", *parts, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process {proc.args[0]} ended with {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout}s")


class Campaign:
    """Owns the temporary folder and every process started; stops them all."""

    def __init__(self, bindir, keep=False):
        self.bin = os.path.abspath(bindir)
        self.dir = tempfile.mkdtemp(prefix="qvfleet-campaign.")
        self.keep = keep
        self.procs = []
        self.cert = self.key = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            self.stop(proc)
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            log("kept", self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, args, name):
        out = open(self.path(name + ".log"), "ab")
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir)
        proc.name = name
        self.procs.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM, timeout=20):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def tail(self, name, lines=20):
        try:
            with open(self.path(name + ".log"), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    # -- pieces ----------------------------------------------------------

    def certificate(self):
        """A self-signed certificate for 127.0.0.1 that is its own CA."""
        if self.cert:
            return self.cert, self.key
        self.cert, self.key = self.path("cert.pem"), self.path("key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=qvfleet campaign",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            check=True, capture_output=True)
        os.chmod(self.key, 0o600)
        return self.cert, self.key

    def tokens(self, endpoints):
        fleet, collector = self.path(f"fleet-{endpoints}.tokens"), self.path(f"collector-{endpoints}.tokens")
        subprocess.run([self.qv("qvfleet"), "tokens", "--endpoints", str(endpoints), "--out", fleet,
                        "--collector-tokens", collector], check=True)
        return fleet, collector

    def qv(self, tool):
        return os.path.join(self.bin, tool)

    def nats(self, name="nats"):
        port = free_port()
        store = self.path(name + "-js")
        proc = self.start(["nats-server", "-js", "-a", "127.0.0.1", "-p", str(port), "-sd", store], name)
        wait_port(port, proc=proc)
        proc.url = f"nats://127.0.0.1:{port}"
        return proc

    def nats_cluster(self, size=3):
        ports = [(free_port(), free_port(), free_port()) for _ in range(size)]
        routes = ", ".join(f"nats-route://127.0.0.1:{route}" for _, route, _ in ports)
        nodes = []
        for i, (client, route, monitor) in enumerate(ports):
            conf = self.path(f"node{i}.conf")
            with open(conf, "w") as f:
                f.write(f"""server_name: n{i}
listen: 127.0.0.1:{client}
http: 127.0.0.1:{monitor}
jetstream {{ store_dir: "{self.path(f'node{i}-js')}" }}
cluster {{
  name: qvfleet
  listen: 127.0.0.1:{route}
  routes: [ {routes} ]
}}
""")
            proc = self.start(["nats-server", "-c", conf], f"node{i}")
            proc.url, proc.monitor = f"nats://127.0.0.1:{client}", monitor
            nodes.append(proc)
        for node in nodes:
            wait_port(int(node.url.rsplit(":", 1)[1]), proc=node)
        # JetStream is usable once the meta group has a leader.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{nodes[0].monitor}/jsz", timeout=2) as r:
                    if json.load(r).get("meta_cluster", {}).get("leader"):
                        return nodes
            except OSError:
                pass
            time.sleep(0.5)
        raise RuntimeError("the cluster elected no JetStream leader")

    def serve(self, nats_urls, collector_tokens, replicas=1, extra=()):
        cert, key = self.certificate()
        port = free_port()
        name = f"serve-{port}"
        proc = self.start([self.qv("qvcollect"), "serve", "--listen", f"127.0.0.1:{port}", "--tls-cert", cert,
                           "--tls-key", key, "--tokens", collector_tokens, "--nats", nats_urls,
                           "--replicas", str(replicas), *extra], name)
        wait_port(port, proc=proc)
        proc.url = f"https://127.0.0.1:{port}"
        self.wait_healthy(proc.url)
        return proc

    def wait_healthy(self, url, timeout=60):
        context = ssl.create_default_context(cafile=self.cert)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(url + "/healthz", context=context, timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError(f"{url}/healthz never answered 200")

    def store(self, nats_urls, out, name="store"):
        os.makedirs(out, exist_ok=True)
        return self.start([self.qv("qvcollect"), "store", "--nats", nats_urls, "--out", out], name)

    def fleet(self, url, tokens, files, records=100, concurrency=100, extra=()):
        args = [self.qv("qvfleet"), "run", "--url", url, "--ca", self.certificate()[0], "--tokens", tokens,
                "--files", str(files), "--records", str(records), "--concurrency", str(concurrency),
                "--seed", str(SEED), *extra]
        return self.summary(args, "fleet")

    def direct(self, nats_url, endpoints, files, records=100, inflight=64, extra=()):
        args = [self.qv("qvfleet"), "direct", "--nats", nats_url, "--endpoints", str(endpoints), "--files",
                str(files), "--records", str(records), "--inflight", str(inflight), "--seed", str(SEED), *extra]
        return self.summary(args, "direct")

    def summary(self, args, what):
        done = subprocess.run(args, capture_output=True, text=True)
        if done.stderr:
            sys.stderr.write(done.stderr)
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        if not lines:
            raise RuntimeError(f"{what} printed no summary (exit {done.returncode})")
        result = json.loads(lines[-1])
        result["exit"] = done.returncode
        log(what, json.dumps(result))
        return result


# -- the store's output ----------------------------------------------------

def expected_tags(endpoints, files, records):
    return {f"{e}-{k}-{n}" for e in endpoints for k in range(1, files + 1) for n in range(1, records + 1)}


def endpoint_ids(tokens_file):
    with open(tokens_file) as f:
        return [line.split()[0] for line in f if line.strip()]


def count_store(out):
    """Field-15 tags of every stored record: {tag: count}, and the number
    of records whose hashes did not match."""
    counts, bad = {}, 0
    for path in glob.glob(os.path.join(out, "*", "*.jsonl")):
        if os.path.basename(os.path.dirname(path)) == "rejected":
            continue
        with open(path, "rb") as f:
            for line in f:
                if not line.strip():
                    continue
                record = json.loads(line)
                tag = record.get("fields", {}).get("15")
                counts[tag] = counts.get(tag, 0) + 1
                if record.get("hashOk") is False:
                    bad += 1
    return counts, bad


def stored_lines(out):
    total = 0
    for path in glob.glob(os.path.join(out, "*", "*.jsonl")):
        with open(path, "rb") as f:
            total += sum(1 for _ in f)
    return total


def wait_store(out, expected, stall=90, store_procs=()):
    """Waits until `expected` lines are stored or nothing moved for `stall`
    seconds. Returns (lines, seconds from the first stored line to the last)."""
    first = last_change = None
    last = -1
    while True:
        now = time.monotonic()
        lines = stored_lines(out)
        if lines != last:
            last, last_change = lines, now
            if lines > 0 and first is None:
                first = now
        if lines >= expected:
            return lines, (now - first) if first else 0.0
        if last_change and now - last_change > stall:
            return lines, (now - first) if first else 0.0
        for proc in store_procs:
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.name} ended with {proc.returncode}")
        time.sleep(0.5)


def check_exactly_once(out, expected):
    counts, bad = count_store(out)
    missing = [t for t in expected if t not in counts]
    duplicated = {t: c for t, c in counts.items() if c > 1}
    unexpected = [t for t in counts if t not in expected]
    log(f"store: {sum(counts.values())} records, {len(expected)} expected, {len(missing)} missing, "
        f"{len(duplicated)} duplicated, {len(unexpected)} unexpected, {bad} with a bad hash")
    rejected = glob.glob(os.path.join(out, "rejected", "*"))
    if rejected:
        log(f"store: {len(rejected)} entries in rejected/")
    return not missing and not duplicated and not unexpected and bad == 0


# -- campaigns -------------------------------------------------------------

def cpu_seconds(proc):
    """User and system CPU time of a running child, from /proc."""
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def throughput(c, args):
    """100 endpoints x 20 files through serve, against the same files
    published straight to JetStream; goal serve >= 0.5 x direct. The two are
    measured alternately, each on a fresh nats-server, `--rounds` times; the
    medians are compared (the machine is shared and noisy)."""
    fleet_tokens, collector_tokens = c.tokens(100)
    direct_rates, serve_rates, ok = [], [], True
    for round_ in range(1, args.rounds + 1):
        engine = c.nats(f"nats-direct{round_}")
        direct = c.direct(engine.url, 100, 20, inflight=args.inflight)
        c.stop(engine)
        engine = c.nats(f"nats-serve{round_}")
        server = c.serve(engine.url, collector_tokens)
        cpu = (cpu_seconds(server), cpu_seconds(engine))
        served = c.fleet(server.url, fleet_tokens, 20, concurrency=100)
        # CPU per file says where the time goes whatever else runs on the
        # machine; the rates depend on what the neighbours leave.
        per_file = 1000.0 / max(1, served["acked"])
        log(f"throughput round {round_}: serve {served['filesPerSecond']} files/s ({served['mbPerSecond']} MB/s, "
            f"p50 {served['p50Ms']} ms, p99 {served['p99Ms']} ms; CPU ms per file: "
            f"serve {(cpu_seconds(server) - cpu[0]) * per_file:.3f}, "
            f"nats-server {(cpu_seconds(engine) - cpu[1]) * per_file:.3f}), direct {direct['filesPerSecond']} files/s "
            f"({direct['mbPerSecond']} MB/s, {args.inflight} in flight)")
        c.stop(server)
        c.stop(engine)
        ok = ok and served["failed"] == 0 and direct["failed"] == 0
        direct_rates.append(direct["filesPerSecond"])
        serve_rates.append(served["filesPerSecond"])
    serve_median, direct_median = sorted(serve_rates)[len(serve_rates) // 2], sorted(direct_rates)[len(direct_rates) // 2]
    ratio = serve_median / direct_median if direct_median else 0.0
    log(f"throughput: median serve {serve_median} files/s, median direct {direct_median} files/s: "
        f"ratio {ratio:.2f} (goal >= 0.5)")
    return ok and ratio >= 0.5


def fleet10k(c, args):
    """10,000 endpoints x 1 file x 100 records through one serve, one
    nats-server and one store: every record stored exactly once."""
    endpoints = args.endpoints or 10000
    fleet_tokens, collector_tokens = c.tokens(endpoints)
    engine = c.nats()
    server = c.serve(engine.url, collector_tokens)
    out = c.path("store-out")
    store = c.store(engine.url, out)
    started = time.monotonic()
    result = c.fleet(server.url, fleet_tokens, 1, concurrency=args.concurrency)
    expected = expected_tags(endpoint_ids(fleet_tokens), 1, 100)
    lines, store_seconds = wait_store(out, len(expected), store_procs=[store])
    log(f"fleet10k: fleet {result['seconds']} s, store wrote {lines} records in {store_seconds:.1f} s "
        f"({lines / store_seconds if store_seconds else 0:.0f} records/s), all done "
        f"{time.monotonic() - started:.1f} s after the fleet started")
    return result["failed"] == 0 and check_exactly_once(out, expected)


def stream_state(nodes, stream="QVLOGS"):
    """(leader node, messages stored) of the stream as a live node reports
    it; (None, 0) when none does yet."""
    for node in nodes:
        if node.poll() is not None:
            continue
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{node.monitor}/jsz?accounts=true&streams=true", timeout=2) as r:
                data = json.load(r)
        except OSError:
            continue
        for account in data.get("account_details", []):
            for detail in account.get("stream_detail", []):
                if detail.get("name") == stream:
                    leader = str((detail.get("cluster") or {}).get("leader", ""))
                    named = [n for n in nodes if n.name == "node" + leader[1:]]
                    return (named[0] if named else None), detail.get("state", {}).get("messages", 0)
    return None, 0


def cluster(c, args):
    """Three JetStream nodes, three replicas; the stream's leader is killed
    (kill -9) once a third of the files are in, then every file is sent a
    second time: no record lost, none duplicated."""
    endpoints, files = args.endpoints or 1000, 5
    fleet_tokens, collector_tokens = c.tokens(endpoints)
    nodes = c.nats_cluster(3)
    urls = ",".join(node.url for node in nodes)
    server = c.serve(urls, collector_tokens, replicas=3)
    out = c.path("store-out")
    store = c.store(urls, out)
    import threading
    results = {}
    runner = threading.Thread(target=lambda: results.update(c.fleet(server.url, fleet_tokens, files)))
    runner.start()
    victim, messages = None, 0
    while runner.is_alive():
        victim, messages = stream_state(nodes)
        if messages >= endpoints * files // 3:
            break
        time.sleep(0.1)
    victim = victim or nodes[1]
    log(f"cluster: killing {victim.name} (kill -9, the stream's leader) with {messages} of "
        f"{endpoints * files} files in the stream; the fleet is {'still' if runner.is_alive() else 'no longer'} running")
    victim.kill()
    runner.join()
    first = results
    # The same files again, as agents offer again what they could not
    # confirm: every one must be answered, and stored no second time.
    log(f"cluster: first run {first.get('acked')} acked, {first.get('failed')} failed; sending the same files again")
    result = c.fleet(server.url, fleet_tokens, files)
    expected = expected_tags(endpoint_ids(fleet_tokens), files, 100)
    lines, store_seconds = wait_store(out, len(expected), store_procs=[store])
    log(f"cluster: the store holds {lines} records")
    return result["failed"] == 0 and check_exactly_once(out, expected)


def stores(c, args):
    """The same backlog read by one store process, then by two: records/s."""
    endpoints, files = args.endpoints or 200, 10
    ids = [f"ep{i:06d}" for i in range(endpoints)]
    expected = expected_tags(ids, files, 100)
    rates = []
    for count in (1, 2):
        engine = c.nats(f"nats-stores{count}")
        backlog = c.direct(engine.url, endpoints, files, inflight=args.inflight)
        if backlog["failed"]:
            return False
        out = c.path(f"store-out-{count}")
        procs = [c.store(engine.url, out, name=f"store{count}-{i}") for i in range(count)]
        started = time.monotonic()
        lines, _ = wait_store(out, len(expected), store_procs=procs)
        seconds = time.monotonic() - started
        rates.append(lines / seconds)
        log(f"stores: {count} store process(es) wrote {lines} records in {seconds:.1f} s: "
            f"{rates[-1]:.0f} records/s")
        ok = check_exactly_once(out, expected)
        for proc in procs:
            c.stop(proc)
        c.stop(engine)
        if not ok:
            return False
    log(f"stores: 2 processes / 1 process = {rates[1] / rates[0]:.2f}")
    return rates[1] > rates[0]


def idle(c, args):
    """1,000 connections that never send a request (half of them never
    start TLS, half complete the handshake and go quiet) while a fleet is
    served; the collector closes them all once its time-outs pass."""
    fleet_tokens, collector_tokens = c.tokens(100)
    engine = c.nats()
    server = c.serve(engine.url, collector_tokens, extra=["--idle-timeout", "15", "--handshake-timeout", "10"])
    port = int(server.url.rsplit(":", 1)[1])
    context = ssl.create_default_context(cafile=c.certificate()[0])
    sockets = []
    opened = time.monotonic()
    for i in range(args.idle):
        s = socket.create_connection(("127.0.0.1", port))
        if i % 2:
            s = context.wrap_socket(s, server_hostname="127.0.0.1")
        s.setblocking(False)
        sockets.append(s)
    log(f"idle: {len(sockets)} idle connections open ({len(sockets) // 2} after a TLS handshake) "
        f"in {time.monotonic() - opened:.1f} s")
    result = c.fleet(server.url, fleet_tokens, 5)
    deadline = opened + args.idle_wait
    closed = {}
    while time.monotonic() < deadline and len(closed) < len(sockets):
        for i, s in enumerate(sockets):
            if i in closed:
                continue
            try:
                if s.recv(1) == b"":
                    closed[i] = time.monotonic() - opened
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            except OSError:
                closed[i] = time.monotonic() - opened
        time.sleep(0.5)
    for s in sockets:
        s.close()
    plain = [t for i, t in closed.items() if i % 2 == 0]
    tls = [t for i, t in closed.items() if i % 2 == 1]
    log(f"idle: fleet of 100 x 5 files served with {result['failed']} failed, {result['filesPerSecond']} files/s, "
        f"p99 {result['p99Ms']} ms; closed by the collector: {len(plain)}/{len(sockets) // 2} without TLS "
        f"(last after {max(plain, default=0):.1f} s), {len(tls)}/{len(sockets) - len(sockets) // 2} after a "
        f"handshake (last after {max(tls, default=0):.1f} s)")
    return result["failed"] == 0 and len(closed) == len(sockets)


CAMPAIGNS = {"throughput": throughput, "fleet10k": fleet10k, "cluster": cluster, "stores": stores, "idle": idle}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("campaign", choices=sorted(CAMPAIGNS))
    parser.add_argument("--bin", required=True, help="folder holding qvfleet and qvcollect")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, store)")
    parser.add_argument("--endpoints", type=int, default=0, help="override the campaign's endpoint count")
    parser.add_argument("--concurrency", type=int, default=100)
    parser.add_argument("--inflight", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3, help="throughput: measurements of each kind")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--idle-wait", type=float, default=60.0)
    args = parser.parse_args()
    for tool in ("nats-server", "openssl"):
        if shutil.which(tool) is None:
            log(f"{tool} is not installed (scripts/setup installs it)")
            return 1
    for tool in ("qvfleet", "qvcollect"):
        if not os.access(os.path.join(args.bin, tool), os.X_OK):
            log(f"{tool} is not built in {args.bin}")
            return 1
    # The machine may be shared: the load around a run says how far its
    # figures can be trusted.
    log("load average %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    with Campaign(args.bin, keep=args.keep) as c:
        try:
            ok = CAMPAIGNS[args.campaign](c, args)
        except Exception as e:  # report with the processes' last words
            log(f"{args.campaign}: {e}")
            for proc in c.procs:
                log(f"--- {proc.name} (exit {proc.poll()}):\n{c.tail(proc.name)}")
            ok = False
    log("load average %.1f %.1f %.1f" % os.getloadavg())
    log(args.campaign, "PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
