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

Build first, in Release: cmake --build build --target qvlog bench_pipeline KRY64
Usage: bench/pipeline.py [--build build] [--files 8] [--lines 40000]
                         [--repeat 3] [--profile] [--keep]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--lines", type=int, default=40000, help="data lines per raw log")
    parser.add_argument("--repeat", type=int, default=3, help="gzip runs; the best counts")
    parser.add_argument("--profile", action="store_true", help="profile the transform with callgrind")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build, "bin")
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
