#!/usr/bin/env python3
"""Pipeline benchmark: raw logs -> processed logs -> compressed logs.

Generates raw logs with `qvlog gen`, turns them into processed logs with
`qvlog transform`, then measures in one run:
  - the transform stage's input throughput (MB/s of raw log),
  - the compress stage's time divided by the time of `gzip -6 -c` on the same
    processed logs (target: at most 1.15), with and without the stage's fsync,
  - the size of the ".cl" files divided by the size of the ".pfl" files.
The stages are timed in-process by the bench_pipeline program (Google
Benchmark), which links them directly; gzip is timed as a process per file,
best of --repeat runs.

With --profile it also runs the transform stage of `qvlog transform` on one
small raw log under valgrind's callgrind and prints the functions with the
largest inclusive cost.

With --agent it measures the whole agent instead: `qvagent` runs on a sandbox
root with the default policy (2 process-and-filter and 2 compress threads); a
backlog of raw logs, written beforehand in a staging folder, is moved into the
log folder at once, and the clock runs until the last `.cl` is there. Then, in
the same run, `gzip -6` compresses the same XML (the `.cl` files
decompressed), one process after the other. It prints the XML MB/s of the
agent and of gzip and their ratio, the CPU seconds of each and their ratio,
the `.cl`/gzip size ratio, the agent's peak resident memory, and the pick-up
latency (a `.raw` moved in until the rename step has taken it) at the median
and the 99th percentile for a trickle of small logs, and finally the agent's
idle wake-ups (context switches per minute with nothing to do).

Build first, in Release: cmake --build build --target qvlog bench_pipeline KRY64
   (--agent: cmake --build build --target qvagent qvlog qvreg LogMgr MessageBroker rlogger KRY64)
Usage: bench/pipeline.py [--build build] [--files 8] [--lines 40000]
                         [--repeat 3] [--profile] [--keep]
       bench/pipeline.py --agent [--build build] [--files 40] [--lines 2500]
                         [--trickle 40] [--idle 60] [--keep]
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

TARGET_GZIP_RATIO = 1.15

# Goals of the whole-agent run.
GOAL_SPEED = 3.0        # agent XML MB/s over one gzip -6 process, at least
GOAL_CPU = 0.6          # agent CPU seconds over gzip -6's, at most
GOAL_SIZE = 1.02        # .cl bytes over gzip -6's, at most
GOAL_BASE_RSS_MIB = 64  # agent peak RSS, at most this plus the cap per compress thread
# The memory cap of one compress thread: input and output buffers of a log of
# Package::kDefaultInMemoryCap (32 MiB).
COMPRESS_CAP_MIB = 64
COMPRESS_THREADS = 2
GOAL_PICKUP_P99 = 1.0   # seconds


def die(message):
    print(f"pipeline.py: {message}", file=sys.stderr)
    sys.exit(2)


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def qvlog_commands(qvlog):
    out = subprocess.run([qvlog, "--help"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.startswith("  ") and line.split()}


def files_with(folder, extension):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(extension))


def total_size(paths):
    return sum(os.path.getsize(p) for p in paths)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def time_gzip(pfl_files, scratch, repeat):
    """Best (wall, cpu) seconds of gzip -6 over all files. CPU time is what
    the ratio uses: the machine may be shared, and wall time then measures
    the neighbours."""
    best = None
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), children_cpu()
        for path in pfl_files:
            with open(os.path.join(scratch, "gzip.out"), "wb") as out:
                run(["gzip", "-6", "-c", path], stdout=out)
        sample = (time.perf_counter() - start, children_cpu() - start_cpu)
        best = sample if best is None else (min(best[0], sample[0]), min(best[1], sample[1]))
    return best


def bench_results(bench, data_dir):
    env = dict(os.environ, QV_BENCH_DIR=data_dir)
    out_file = os.path.join(data_dir, "bench.json")
    run([bench, "--benchmark_out_format=json", f"--benchmark_out={out_file}"], env=env, capture_output=True)
    with open(out_file) as f:
        report = json.load(f)
    os.remove(out_file)
    results = {}
    for entry in report["benchmarks"]:
        if entry.get("error_occurred"):
            die(f"{entry['name']}: {entry.get('error_message')}")
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
        name = entry["name"].split("/")[0]
        results[name] = {"seconds": entry["real_time"] * scale, "cpu": entry["cpu_time"] * scale,
                         "bytes_per_second": entry.get("bytes_per_second", 0.0)}
    return results


def profile_transform(qvlog, raw_file, scratch):
    """Callgrind over one `qvlog transform`; prints the top inclusive costs."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        print("profile: valgrind not installed (apt-get install valgrind)")
        return
    source = os.path.join(scratch, "profile.rl")
    shutil.copyfile(raw_file, source)
    out_file = os.path.join(scratch, "callgrind.out")
    run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", qvlog, "transform", source,
         os.path.join(scratch, "profile.pfl.tmp")], capture_output=True)
    report = run(["callgrind_annotate", "--inclusive=yes", out_file], capture_output=True, text=True).stdout
    print("profile of qvlog transform (callgrind, inclusive instruction counts, top 40):")
    shown = 0
    for line in report.splitlines():
        if "(" in line and ("Ir" not in line) and shown < 40 and line.strip()[:1].isdigit():
            print("  " + line.strip()[:160])
            shown += 1


def proc_cpu_seconds(pid):
    """utime + stime of a live process and all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def proc_context_switches(pid):
    """Voluntary + involuntary context switches of every thread: each wake-up
    of a sleeping thread counts one."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def thread_wakeups(pid):
    """Context switches per thread name."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                n = sum(int(line.split()[1]) for line in f
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
            counts[f"{name}/{tid}"] = n
        except FileNotFoundError:
            pass
    return counts


def thread_cpu(pid):
    """CPU seconds per thread id."""
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            seconds[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except FileNotFoundError:
            pass
    return seconds


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def run_agent_bench(args, bin_dir):
    for tool in ("qvagent", "qvlog", "qvreg"):
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            die(f"{tool} not found in {bin_dir}: build first (cmake --build {args.build} --target qvagent qvlog "
                f"qvreg LogMgr MessageBroker rlogger KRY64)")
    qvlog = os.path.join(bin_dir, "qvlog")
    scratch = tempfile.mkdtemp(prefix="qv-agent-bench-")
    agent = None
    try:
        root = os.path.join(scratch, "root")
        logs = os.path.join(root, "logs")
        staging = os.path.join(root, "staging")
        trickle = os.path.join(root, "trickle")
        for folder in (logs, staging, trickle):
            os.makedirs(folder)
        key = "Software\\Quarvelon\\QvAgent"
        for name, value in (("EPSLogPathName", logs + "/eps.log"), ("EndpointId", "bench-endpoint")):
            run([os.path.join(bin_dir, "qvreg"), "--root", root, "set", key, name, value], stdout=subprocess.DEVNULL)
        policy = os.path.join(root, "policy.xml")
        with open(policy, "w") as f:
            # The default threads and time-outs; no upload while the run lasts.
            f.write('<logmgr uploadperiod="86400"/>')

        run([qvlog, "gen", staging, "--files", str(args.files), "--lines", str(args.lines), "--seed", "1"],
            stdout=subprocess.DEVNULL)
        run([qvlog, "gen", trickle, "--files", str(args.trickle), "--lines", "50", "--seed", "2",
             "--prefix", "trickle"], stdout=subprocess.DEVNULL)
        backlog = files_with(staging, ".raw")
        raw_mb = total_size(backlog) / 1e6

        with open(os.path.join(scratch, "agent.out"), "wb") as out:
            agent = subprocess.Popen([os.path.join(bin_dir, "qvagent"), "--root", root, "--policy", policy,
                                      "--upload-to", os.path.join(root, "inbox")], stdout=out, stderr=out)
        # Ready once the policy is in force: a raw log goes all the way.
        probe_dir = os.path.join(root, "probe")
        os.mkdir(probe_dir)
        run([qvlog, "gen", probe_dir, "--files", "1", "--lines", "5", "--seed", "3", "--prefix", "probe"],
            stdout=subprocess.DEVNULL)
        probe = files_with(probe_dir, ".raw")[0]
        os.rename(probe, os.path.join(logs, os.path.basename(probe)))
        deadline = time.monotonic() + 120
        while not files_with(logs, ".cl"):
            if agent.poll() is not None or time.monotonic() > deadline:
                die("the agent did not compress the probe log (see agent.out with --keep)")
            time.sleep(0.05)
        for cl in files_with(logs, ".cl"):
            os.remove(cl)
        time.sleep(1)

        # The backlog, dropped at once.
        cpu_start = proc_cpu_seconds(agent.pid)
        threads_start = thread_cpu(agent.pid)
        start = time.perf_counter()
        for raw in backlog:
            os.rename(raw, os.path.join(logs, os.path.basename(raw)))
        deadline = time.monotonic() + 3600
        while len(files_with(logs, ".cl")) < len(backlog):
            if agent.poll() is not None or time.monotonic() > deadline:
                die("the agent did not compress the whole backlog")
            time.sleep(0.02)
        wall = time.perf_counter() - start
        cpu = proc_cpu_seconds(agent.pid) - cpu_start
        threads_end = thread_cpu(agent.pid)
        busy_threads = sorted(((threads_end[t] - threads_start.get(t, 0.0), t) for t in threads_end), reverse=True)
        peak_rss_mib = proc_status(agent.pid, "VmHWM") / 1024
        cl_files = files_with(logs, ".cl")
        cl_bytes = total_size(cl_files)

        # Pick-up latency: small logs one at a time, each moved in closed.
        latencies = []
        for raw in files_with(trickle, ".raw"):
            target = os.path.join(logs, os.path.basename(raw))
            moved = time.perf_counter()
            os.rename(raw, target)
            while os.path.exists(target):
                if time.perf_counter() - moved > 30:
                    die("a trickle log was not picked up within 30 s")
                time.sleep(0.002)
            latencies.append(time.perf_counter() - moved)
            time.sleep(0.1)

        # Idle: every log done, nothing to do.
        deadline = time.monotonic() + 120
        while any(not n.endswith(".cl") and not n.startswith("eps.log") for n in os.listdir(logs)):
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)
        time.sleep(2)
        idle_before, idle_threads = proc_context_switches(agent.pid), thread_wakeups(agent.pid)
        idle_cpu = proc_cpu_seconds(agent.pid)
        time.sleep(args.idle)
        idle_wakeups = (proc_context_switches(agent.pid) - idle_before) * 60.0 / args.idle
        idle_cpu = (proc_cpu_seconds(agent.pid) - idle_cpu) * 60.0 / args.idle
        idle_after = thread_wakeups(agent.pid)
        agent.terminate()
        agent.wait(timeout=60)
        agent = None

        # gzip -6 on the same XML, in this run.
        xml_dir = os.path.join(scratch, "xml")
        os.mkdir(xml_dir)
        xml_files = []
        for cl in cl_files:
            xml = os.path.join(xml_dir, os.path.basename(cl)[:-len(".cl")] + ".xml")
            with open(xml, "wb") as out:
                run(["gzip", "-dc", "-S", ".cl", cl], stdout=out)
            xml_files.append(xml)
        xml_mb = total_size(xml_files) / 1e6
        gz_bytes = 0
        gzip_start, gzip_cpu_start = time.perf_counter(), children_cpu()
        for xml in xml_files:
            with open(xml + ".gz", "wb") as out:
                run(["gzip", "-6", "-c", xml], stdout=out)
        gzip_wall = time.perf_counter() - gzip_start
        gzip_cpu = children_cpu() - gzip_cpu_start
        gz_bytes = sum(os.path.getsize(x + ".gz") for x in xml_files)

        def verdict(ok):
            return "meets" if ok else "MISSES"

        speed = (xml_mb / wall) / (xml_mb / gzip_wall)
        cpu_ratio = cpu / gzip_cpu
        size_ratio = cl_bytes / gz_bytes
        rss_goal = GOAL_BASE_RSS_MIB + COMPRESS_CAP_MIB * COMPRESS_THREADS
        p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
        print(f"backlog: {len(backlog)} raw logs, {raw_mb:.1f} MB raw, {xml_mb:.1f} MB of processed XML")
        print(f"agent: {xml_mb / wall:.1f} MB/s of XML ({wall:.2f} s wall), {cpu:.2f} s CPU "
              f"({cpu / wall:.2f} cores)")
        print("  CPU seconds of the busiest agent threads: " +
              ", ".join(f"{t}: {c:.2f}" for c, t in busy_threads[:5]))
        print(f"gzip -6: {xml_mb / gzip_wall:.1f} MB/s of XML ({gzip_wall:.2f} s wall), {gzip_cpu:.2f} s CPU")
        print(f"speed agent/gzip: {speed:.2f}x, {verdict(speed >= GOAL_SPEED)} >= {GOAL_SPEED} "
              f"(cores had: agent {cpu / wall:.2f}, gzip {gzip_cpu / gzip_wall:.2f}; on a shared machine the "
              f"ratio follows the share each got)")
        print(f"CPU agent/gzip: {cpu_ratio:.2f}, {verdict(cpu_ratio <= GOAL_CPU)} <= {GOAL_CPU}")
        print(f"size .cl/gzip: {size_ratio:.4f}, {verdict(size_ratio <= GOAL_SIZE)} <= {GOAL_SIZE}")
        print(f"agent peak RSS: {peak_rss_mib:.1f} MiB, {verdict(peak_rss_mib <= rss_goal)} <= {rss_goal} MiB")
        print(f"pick-up latency ({len(latencies)} small logs): p50 {p50 * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms, "
              f"{verdict(p99 < GOAL_PICKUP_P99)} < {GOAL_PICKUP_P99 * 1000:.0f} ms")
        print(f"idle ({args.idle} s): {idle_wakeups:.1f} wake-ups/min, {idle_cpu:.4f} CPU s/min")
        busy = sorted(((idle_after.get(t, 0) - n) * 60.0 / args.idle, t) for t, n in idle_threads.items())
        for rate, thread in reversed(busy):
            if rate > 0:
                print(f"  {thread}: {rate:.1f}/min")
    finally:
        if agent is not None:
            agent.kill()
            agent.wait()
        if args.keep:
            print(f"scratch kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--lines", type=int, default=40000, help="data lines per raw log")
    parser.add_argument("--repeat", type=int, default=3, help="gzip runs; the best counts")
    parser.add_argument("--profile", action="store_true", help="profile the transform with callgrind")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--agent", action="store_true", help="measure the whole agent on a backlog")
    parser.add_argument("--trickle", type=int, default=40, help="--agent: small logs for the pick-up latency")
    parser.add_argument("--idle", type=int, default=60, help="--agent: seconds of idle measured")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build, "bin")
    if args.agent:
        if "--files" not in sys.argv:
            args.files = 40
        if "--lines" not in sys.argv:
            args.lines = 2500
        run_agent_bench(args, bin_dir)
        return
    qvlog = os.path.join(bin_dir, "qvlog")
    bench = os.path.join(bin_dir, "bench_pipeline")
    build_hint = f"cmake --build {args.build} --target qvlog bench_pipeline KRY64"
    if not os.access(qvlog, os.X_OK):
        die(f"{qvlog} not found: build first ({build_hint})")
    if not os.path.exists(os.path.join(bin_dir, "libKRY64.so")):
        die(f"libKRY64.so not found beside qvlog: the transform would skip its digests ({build_hint})")
    if not os.access(bench, os.X_OK):
        die(f"{bench} not found: build with -DQV_BUILD_BENCH=ON (the default) and the bench_pipeline target")
    missing = {"gen", "transform", "compress"} - qvlog_commands(qvlog)
    if missing:
        die("qvlog lacks the command(s) " + ", ".join(sorted(missing)) + ": the pipeline cannot run yet")
    if shutil.which("gzip") is None:
        die("gzip not found")

    scratch = tempfile.mkdtemp(prefix="qv-pipeline-")
    try:
        data = os.path.join(scratch, "data")
        os.mkdir(data)
        run([qvlog, "gen", data, "--files", str(args.files), "--lines", str(args.lines), "--seed", "1"],
            stdout=subprocess.DEVNULL)
        for raw in files_with(data, ".raw"):
            os.rename(raw, raw[:-len(".raw")] + ".rl")
        rl_files = files_with(data, ".rl")

        # Processed logs for the compress stage, made by the real command
        # (on copies: the stage consumes its input).
        for rl in rl_files:
            copy = rl + ".in"
            shutil.copyfile(rl, copy)
            run([qvlog, "transform", copy, rl[:-len(".rl")] + ".pfl"], stdout=subprocess.DEVNULL)
        for leftover in files_with(data, ".in"):
            os.remove(leftover)
        pfl_files = files_with(data, ".pfl")

        # Compressed logs for the size ratio, made by the real command.
        cl_dir = os.path.join(scratch, "cl")
        os.mkdir(cl_dir)
        cl_files = []
        for pfl in pfl_files:
            copy = os.path.join(cl_dir, os.path.basename(pfl))
            shutil.copyfile(pfl, copy)
            cl = copy[:-len(".pfl")] + ".cl"
            run([qvlog, "compress", copy, cl], stdout=subprocess.DEVNULL)
            cl_files.append(cl)

        results = bench_results(bench, data)
        gzip_wall, gzip_cpu = time_gzip(pfl_files, scratch, args.repeat)

        rl_mb = total_size(rl_files) / 1e6
        pfl_mb = total_size(pfl_files) / 1e6
        print(f"input: {len(rl_files)} raw logs, {rl_mb:.1f} MB; processed logs {pfl_mb:.1f} MB")
        if "BM_TransformStage" in results:
            transform = results["BM_TransformStage"]
            print(f"transform stage: {rl_mb / transform['cpu']:.1f} MB/s of raw log by CPU time "
                  f"({rl_mb / transform['seconds']:.1f} MB/s wall)")
        else:
            print("transform stage: not measured (bench_pipeline was built without the transform stage)")
        stage = results["BM_CompressStage"]
        only = results["BM_CompressOnly"]
        print(f"gzip -6 -c: {gzip_cpu:.3f} s CPU, {gzip_wall:.3f} s wall (best of {args.repeat})")
        print(f"compress stage: {stage['cpu']:.3f} s CPU, {stage['seconds']:.3f} s wall with fsync; "
              f"compression alone {only['cpu']:.3f} s CPU, {only['seconds']:.3f} s wall")
        ratio = stage["cpu"] / gzip_cpu
        verdict = "meets" if ratio <= TARGET_GZIP_RATIO else "misses"
        print(f"compress stage / gzip -6 (CPU): {ratio:.2f}, {verdict} the target {TARGET_GZIP_RATIO}; "
              f"compression alone {only['cpu'] / gzip_cpu:.2f}; wall {stage['seconds'] / gzip_wall:.2f}")
        print(f"size .cl / .pfl: {total_size(cl_files) / total_size(pfl_files):.4f}")

        if args.profile:
            small = os.path.join(scratch, "small")
            os.mkdir(small)
            run([qvlog, "gen", small, "--files", "1", "--lines", "2000", "--seed", "2"], stdout=subprocess.DEVNULL)
            profile_transform(qvlog, files_with(small, ".raw")[0], scratch)
    finally:
        if args.keep:
            print(f"scratch kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
