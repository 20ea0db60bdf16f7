"""Benchmarks of the detector-file layer: CBF reading and writing, tavrix-cbf stats, Dask.

    PYTHONPATH=python TAVRIX_LIBRARY=build/libTavrix.so.0 /usr/bin/python3 python/bench_files.py [--quick]

Every figure stands beside a baseline measured in the same run (a memcpy of
the same bytes, fabio doing the same, or one process doing the same work),
since the machine is shared and absolute times drift. Frames look like a
photon-counting detector's: a few counts of background, a diffuse ring,
Bragg spots, and module gaps flagged with -1.
"""

import argparse
import glob
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import tavrix
import tavrix.cbf as cbf

SHAPE = (2048, 2048)


def detector_frame(seed, shape=SHAPE):
    rng = np.random.default_rng(seed)
    rows, columns = shape
    y, x = np.ogrid[:rows, :columns]
    r = np.hypot(y - rows * 0.52, x - columns * 0.47)
    expected = 2.0 + 40.0 * np.exp(-((r - 600.0) / 40.0) ** 2) + 400.0 / (1.0 + r / 50.0)
    frame = rng.poisson(expected).astype(np.int32)
    spots = rng.integers(0, rows * columns, 300)
    frame.reshape(-1)[spots] += rng.integers(1000, 200000, 300).astype(np.int32)
    frame[:, 487::494] = -1                 # vertical module gaps
    frame[195::212, :] = -1                 # horizontal module gaps
    return frame


def best(func, repeat):
    func()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        func()
        times.append(time.perf_counter() - t0)
    return min(times), float(np.median(times))


def load():
    """The machine's load average and the processors this process may use."""
    return "load average %.1f %.1f %.1f on %d processors" % (os.getloadavg() + (tavrix.parallel.default_jobs(),))


def table(title, rows):
    print("\n" + title)
    width = max(len(r[0]) for r in rows)
    for r in rows:
        print("  %-*s %s" % (width, r[0], "  ".join(r[1:])))


def bench_read_write(folder, repeat):
    import fabio
    from fabio.cbfimage import CbfImage

    frame = detector_frame(0)
    path = os.path.join(folder, "frame.cbf")
    cbf.write(path, frame, header_contents="# Instrument: bench\r\n# Exposure 0.1 s",
              convention="SYNTHETIC_1.0")
    coded = int(cbf.read_header(path)["X-Binary-Size"])
    fabio_path = os.path.join(folder, "fabio.cbf")
    out = np.empty_like(frame)
    memcpy = best(lambda: np.copyto(out, frame), repeat)[0]
    coded_bytes = np.frombuffer(open(path, "rb").read(), np.uint8)
    coded_out = np.empty_like(coded_bytes)
    memcpy_file = best(lambda: np.copyto(coded_out, coded_bytes), repeat)[0]

    ours = best(lambda: cbf.read(path), repeat)
    verified = best(lambda: cbf.read(path, verify=True), repeat)
    theirs = best(lambda: fabio.open(path).data, repeat)
    assert np.array_equal(fabio.open(path).data, cbf.read(path).data)
    rows = [("", "best ms", "median ms", "fabio/this", "this/memcpy")]
    for name, t in (("tavrix.cbf.read", ours), ("tavrix.cbf.read(verify=True)", verified),
                    ("fabio.open(path).data", theirs)):
        rows.append((name, "%8.2f" % (t[0] * 1e3), "%8.2f" % (t[1] * 1e3), "%6.2f" % (theirs[0] / t[0]),
                     "%6.2f" % (t[0] / memcpy)))
    rows.append(("memcpy of the 16 MiB frame", "%8.2f" % (memcpy * 1e3)))
    rows.append(("memcpy of the %.1f MiB file" % (len(coded_bytes) / 2 ** 20), "%8.2f" % (memcpy_file * 1e3)))
    table("Reading a 2048x2048 int32 CBF file from the page cache (%d bytes coded, ratio %.2f)"
          % (coded, frame.nbytes / coded), rows)

    import hashlib
    binary = np.concatenate(cbf._encode(frame)[0])
    names = itertools.count()

    def new_name(prefix):
        return os.path.join(folder, "%s%05d.cbf" % (prefix, next(names)))
    # Replacing a file costs more than writing a new one on ext4 (the
    # rename over an existing file starts the new file's write-back, and
    # fabio's truncation does the same at close); a detector writes new files.
    parts = [
        ("fabio CbfImage.write, new files", lambda: CbfImage(data=frame).write(new_name("f"))),
        ("tavrix.cbf.write(fsync=False), new files", lambda: cbf.write(new_name("t"), frame, fsync=False)),
        ("tavrix.cbf.write, new files", lambda: cbf.write(new_name("t"), frame)),
        ("fabio CbfImage.write, one file rewritten", lambda: CbfImage(data=frame).write(fabio_path)),
        ("tavrix.cbf.write(fsync=False), one file replaced",
         lambda: cbf.write(os.path.join(folder, "w.cbf"), frame, fsync=False)),
        ("tavrix.cbf.write, one file replaced", lambda: cbf.write(os.path.join(folder, "w.cbf"), frame)),
        ("  of which: coding on threads and MD5", lambda: cbf._encode(frame)),
        ("  of which: MD5 alone", lambda: hashlib.md5(binary).digest()),
        ("  the library's coder, one call", lambda: tavrix.cbf_compress(frame)),
    ]
    times = [(name, best(f, repeat)) for name, f in parts]
    fabio_new, fabio_rewrite = times[0][1], times[3][1]
    rows = [("", "best ms", "median ms", "fabio/this best", "fabio/this median", "this/memcpy")]
    for k, (name, t) in enumerate(times):
        fabio_time = fabio_rewrite if 3 <= k <= 5 else fabio_new
        rows.append((name, "%8.2f" % (t[0] * 1e3), "%8.2f" % (t[1] * 1e3), "%6.2f" % (fabio_time[0] / t[0]),
                     "%6.2f" % (fabio_time[1] / t[1]), "%6.2f" % (t[0] / memcpy)))
    rows.append(("memcpy of the 16 MiB frame", "%8.2f" % (memcpy * 1e3)))
    table("Writing the same frame (the library's coder; MD5 by hashlib; rows of replaced files against fabio "
          "rewriting one file, the others against fabio writing new files)", rows)
    assert np.array_equal(fabio.open(os.path.join(folder, "w.cbf")).data, frame)


def make_run(folder, count, distinct):
    """count file names over `distinct` different frames (hard links), all in the page cache."""
    sources = []
    for k in range(distinct):
        path = os.path.join(folder, "src%03d.cbf" % k)
        cbf.write(path, detector_frame(100 + k), fsync=False)
        sources.append(path)
    run = os.path.join(folder, "run")
    os.makedirs(run, exist_ok=True)
    for k in range(count):
        os.link(sources[k % distinct], os.path.join(run, "frame_%05d.cbf" % k))
    return run


def _copy_rounds(rounds):
    """Seconds for `rounds` copies of a 16 MiB frame (one worker of the bandwidth yardstick)."""
    src = np.ones(SHAPE, np.int32)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    t0 = time.perf_counter()
    for _ in range(rounds):
        np.copyto(dst, src)
    return time.perf_counter() - t0


def copy_bandwidth(jobs, rounds=60):
    """GB/s (read plus write) of `jobs` processes copying 16 MiB frames at once."""
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        pool.map(_copy_rounds, [2] * jobs)
        t0 = time.perf_counter()
        pool.map(_copy_rounds, [rounds] * jobs)
        seconds = time.perf_counter() - t0
    return jobs * rounds * 2 * 4 * SHAPE[0] * SHAPE[1] / seconds / 1e9


def bench_stats(folder, count, distinct, jobs_list):
    """tavrix-cbf stats on 1..N processes, beside memcpy on as many processes.

    The frames' work streams through memory (decoding, clamping, sums,
    moments), so past a few processes the machine's memory bandwidth sets
    the pace: the memcpy columns show how far that bandwidth itself scales.
    """
    run = make_run(folder, count, distinct)
    for path in glob.glob(os.path.join(run, "*.cbf"))[:distinct]:
        open(path, "rb").read()
    mask = np.zeros(SHAPE, np.uint8)
    mask[900:1100, 900:1100] = 1
    mask[:, :100] = 2
    np.save(os.path.join(folder, "mask.npy"), mask)
    env = dict(os.environ)
    rows = [("processes", "seconds", "frames/s", "speed-up", "per core", "GB/s of pixels", "memcpy GB/s",
             "memcpy speed-up", "load before")]
    base = copy_base = None
    for jobs in jobs_list:
        before = os.getloadavg()[0]
        t0 = time.perf_counter()
        result = subprocess.run([sys.executable, "-m", "tavrix.cli", "stats", "--jobs", str(jobs), "--roi",
                                 os.path.join(folder, "mask.npy"), run], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=True)
        seconds = time.perf_counter() - t0
        assert result.stdout.count(b"\n") == count + 1
        copy = copy_bandwidth(jobs)
        rate = count / seconds
        base = base or rate
        copy_base = copy_base or copy
        rows.append(("%d" % jobs, "%7.2f" % seconds, "%7.1f" % rate, "%5.2f" % (rate / base),
                     "%5.2f" % (rate / base / jobs), "%6.2f" % (rate * 4 * SHAPE[0] * SHAPE[1] / 1e9),
                     "%6.1f" % copy, "%5.2f" % (copy / copy_base), "%.1f" % before))
    table("tavrix-cbf stats --roi over %d frames of 2048x2048 int32 (%d distinct, page cache), beside memcpy "
          "of 16 MiB frames on as many processes; %s" % (count, distinct, load()), rows)
    return run


def _frame_row(block):
    counts = np.maximum(block[0], 0).view(np.uint32)
    m = tavrix.moments(counts)
    return np.array([[m["cx"], m["cy"], float(counts.sum(dtype=np.uint64))]])


def bench_dask(run, frames, workers):
    import dask
    import tavrix.dask
    from distributed import Client, LocalCluster

    paths = sorted(glob.glob(os.path.join(run, "*.cbf")))[:frames]
    t0 = time.perf_counter()
    serial = np.concatenate([_frame_row(cbf.read(p).data[np.newaxis]) for p in paths])
    one = time.perf_counter() - t0
    rows = [("", "seconds", "frames/s", "speed-up")]
    rows.append(("one process, a loop", "%7.2f" % one, "%7.1f" % (frames / one), "1.00"))
    with dask.config.set({"distributed.worker.daemon": True}):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster, Client(cluster) as client:
            stack = tavrix.dask.stack(paths)
            rows_graph = stack.map_blocks(_frame_row, drop_axis=2, chunks=(1, 3), dtype=float)
            client.compute(rows_graph[:workers], sync=True)        # workers warm
            t0 = time.perf_counter()
            result = client.compute(rows_graph, sync=True)
            many = time.perf_counter() - t0
    assert np.array_equal(result, serial)
    rows.append(("LocalCluster, %d workers" % workers, "%7.2f" % many, "%7.1f" % (frames / many),
                 "%5.2f" % (one / many)))
    table("Dask: moments and sum of %d frames of 2048x2048 through tavrix.dask.stack; %s" % (frames, load()),
          rows)


def bench_curves(count, jobs_list):
    q = np.linspace(0.008, 0.45, 1000)
    curves = []
    rng = np.random.default_rng(3)
    for k in range(count):
        x = q * (20 + k % 30)
        intensity = 1000.0 * (3 * (np.sin(x) - x * np.cos(x)) / x ** 3) ** 2 + 0.05
        error = 0.01 * intensity + 0.002
        noisy = intensity + rng.normal(0, 0.3, q.size) * error
        curves.append((q.astype(np.float32), noisy.astype(np.float32), error.astype(np.float32)))
    t0 = time.perf_counter()
    serial = [tavrix.porod_guinier(*c, guinier_points=20, porod_points=100) for c in curves]
    one = time.perf_counter() - t0
    rows = [("", "seconds", "curves/s", "speed-up")]
    rows.append(("a loop of porod_guinier", "%7.2f" % one, "%8.0f" % (count / one), "1.00"))
    for jobs in jobs_list:
        t0 = time.perf_counter()
        many = tavrix.porod_guinier_many(curves, jobs=jobs, guinier_points=20, porod_points=100)
        t = time.perf_counter() - t0
        assert [a.RG for a in many] == [a.RG for a in serial]
        label = "porod_guinier_many, %d jobs (%s)" % (jobs, tavrix.parallel.CURVE_EXECUTOR)
        rows.append((label, "%7.2f" % t, "%8.0f" % (count / t),
                     "%5.2f" % (one / t)))
    table("Analyses of %d curves of 1000 points; %s" % (count, load()), rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer frames and repeats")
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--distinct", type=int, default=64)
    parser.add_argument("--only", choices=["io", "stats", "dask", "curves"])
    args = parser.parse_args()
    count = 100 if args.quick else args.frames
    repeat = 5 if args.quick else 20
    cores = tavrix.parallel.default_jobs()
    folder = tempfile.mkdtemp(prefix="tavrix-bench-")
    try:
        print("libTavrix %s from %s; %s" % (tavrix.library_version(), tavrix.library_path, load()))
        if args.only in (None, "io"):
            bench_read_write(folder, repeat)
        if args.only in (None, "stats", "dask"):
            jobs = sorted({1, 2, 4, cores // 2, cores} - {0}) if args.only != "dask" else []
            run = bench_stats(folder, count, min(args.distinct, count), jobs) if jobs else \
                make_run(folder, count, min(args.distinct, count))
            if args.only in (None, "dask"):
                bench_dask(run, min(count, 200), 4)
        if args.only in (None, "curves"):
            bench_curves(2000 if not args.quick else 400, sorted({4, cores}))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
