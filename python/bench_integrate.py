#!/usr/bin/python3
"""Speed of the azimuthal integration: plan, 1-D and 2-D integration, the wrapper, pyFAI, tavrix-cbf integrate.

Run from the repository after `make build`:

    PYTHONPATH=python TAVRIX_LIBRARY=build/libTavrix.so.0 /usr/bin/python3 python/bench_integrate.py [--quick]

Per 2048x2048 int32 frame into 1000 bins, beside memcpy of the frame's
16 MB in the same run: making the plan, integrate1d, integrate2d (360
azimuthal bins), the Python wrapper against the bare library call, and
pyFAI's CSR and histogram engines without pixel splitting on the same
frame and bins (with its OpenMP threads, and on one thread in a child
process run with OMP_NUM_THREADS=1); then frames per second of
`tavrix-cbf integrate --analyse` on 1, 4 and 15 processes over a folder of
CBF frames. Every figure is the best of several repeats (the machine is
shared); the ratios are what holds from run to run.
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import tavrix
from bench_timing import best, best_pair, table
import tavrix._lib as L
import tavrix.cbf

QUICK = "--quick" in sys.argv
PYFAI_ONLY = "--pyfai-only" in sys.argv
SHAPE = (2048, 2048)
BINS = 1000
AZIMUTH_BINS = 360
GEOMETRY = dict(distance=0.3, poni1=0.0780, poni2=0.0765, rot1=0.004, rot2=-0.003, rot3=0.0,
                wavelength=1.0e-10, pixel1=75e-6, pixel2=75e-6)
PONI = ("poni_version: 2\nDetector: Detector\n"
        'Detector_config: {"pixel1": 7.5e-05, "pixel2": 7.5e-05, "max_shape": [2048, 2048]}\n'
        "Distance: 0.3\nPoni1: 0.078\nPoni2: 0.0765\nRot1: 0.004\nRot2: -0.003\nRot3: 0\nWavelength: 1e-10\n")


def frame_of(seed):
    rng = np.random.default_rng(seed)
    frame = rng.poisson(20, SHAPE).astype(np.int32)
    frame[:, 1020:1030] = -1                 # a gap between modules
    frame[::97, ::89] = -2                   # bad pixels
    return frame


def memcpy_time(frame):
    copy = np.empty_like(frame)
    return best(lambda: ctypes.memmove(copy.ctypes.data, frame.ctypes.data, frame.nbytes), repeat=9)


def pyfai_times(frame, poni_path, repeat):
    """Set-up (first call of a fresh integrator less a later call) and steady times of pyFAI's engines."""
    import pyFAI
    mask = frame < 0
    rows = []
    for label, method, dims in (("pyFAI CSR 1-D", ("no", "csr", "cython"), 1),
                                ("pyFAI histogram 1-D", ("no", "histogram", "cython"), 1),
                                ("pyFAI histogram 2-D", ("no", "histogram", "cython"), 2)):
        ai = pyFAI.load(poni_path)
        if dims == 1:
            call = lambda: ai.integrate1d_ng(frame, BINS, unit="q_A^-1", method=method, mask=mask,  # noqa: E731
                                             error_model="poisson")
        else:
            call = lambda: ai.integrate2d_ng(frame, BINS, AZIMUTH_BINS, unit="q_A^-1", method=method,  # noqa: E731
                                             mask=mask, error_model="poisson")
        start = time.perf_counter()
        call()
        first = time.perf_counter() - start
        steady = best(call, repeat)
        rows.append((label, first, steady))
    return rows


def pyfai_single_thread(poni_path):
    """pyFAI on one OpenMP thread, in a child process, as (label, first, steady, memcpy) rows."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--pyfai-only", poni_path]
                          + (["--quick"] if QUICK else []), env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stderr[-2000:])
        return []
    rows = []
    for line in done.stdout.splitlines():
        if line.startswith("ROW "):
            label, first, steady, copy = line[4:].rsplit(" ", 3)
            rows.append((label, float(first), float(steady), float(copy)))
    return rows


def cli_frames_per_second(folder, poni_path, jobs, frames, passes):
    """Frames per second of one run of the command over the folder named `passes` times (its start amortised)."""
    out = tempfile.mkdtemp(prefix="curves-", dir=os.path.dirname(folder))
    frames *= passes
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "tavrix.cli", "integrate", "--poni", poni_path, "--bins", str(BINS),
                           "--analyse", "--jobs", str(jobs)] + [folder] * passes + ["-o", out],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or len(done.stdout.splitlines()) != frames:
        raise RuntimeError("tavrix-cbf integrate failed: %s" % done.stderr[-2000:])
    return frames / elapsed


def main():
    warnings.simplefilter("ignore")
    work = tempfile.mkdtemp(prefix="bench-integrate-")
    poni_path = sys.argv[sys.argv.index("--pyfai-only") + 1] if PYFAI_ONLY else os.path.join(work, "geometry.poni")
    if not PYFAI_ONLY:
        with open(poni_path, "w") as f:
            f.write(PONI)
    frame = frame_of(0)
    repeat = 3 if QUICK else 7
    if PYFAI_ONLY:
        copy = memcpy_time(frame)
        for label, first, steady in pyfai_times(frame, poni_path, repeat):
            print("ROW %s %r %r %r" % (label, first, steady, copy))
        return

    t_copy = memcpy_time(frame)
    mask = frame < 0
    t_plan = best(lambda: tavrix.Integrator(shape=SHAPE, bins=BINS, mask=mask, **GEOMETRY), repeat=3)
    integrator = tavrix.Integrator(shape=SHAPE, bins=BINS, mask=mask, **GEOMETRY)
    t_plan2d = best(lambda: tavrix.Integrator(shape=SHAPE, bins=BINS, mask=mask, **GEOMETRY)._plan(AZIMUTH_BINS),
                    repeat=3)
    plan = integrator._plan(0)
    plan2d = integrator._plan(AZIMUTH_BINS)

    # The bare call: results preallocated, the ctypes structure made once.
    out = np.empty((6, BINS), np.float64)
    result = L.KV_IntegrationResult(*(out[k].ctypes.data for k in range(6)))
    address = frame.ctypes.data
    bare = lambda: L.KV_Integrate(plan.handle, address, 0, result)  # noqa: E731
    t_wrap, t_bare = best_pair(lambda: integrator.integrate1d(frame), bare, repeat)
    t_2d = best(lambda: integrator.integrate2d(frame, AZIMUTH_BINS), repeat)
    # The wrapper's own cost, where the library's work is small: a 64x64 frame into 100 bins.
    tiny = frame[:64, :64].copy()
    tiny_integrator = tavrix.Integrator(shape=tiny.shape, bins=100, **GEOMETRY)
    tiny_out = np.empty((6, 100), np.float64)
    tiny_result = L.KV_IntegrationResult(*(tiny_out[k].ctypes.data for k in range(6)))
    tiny_handle, tiny_address = tiny_integrator._plan(0).handle, tiny.ctypes.data
    t_tiny_wrap, t_tiny_bare = best_pair(lambda: tiny_integrator.integrate1d(tiny),
                                         lambda: L.KV_Integrate(tiny_handle, tiny_address, 0, tiny_result),
                                         repeat=200)
    t_analyse = best(lambda: integrator.integrate1d(frame).analyse(), repeat)

    rows = [("memcpy of the frame (16 MB)", "%.2f" % (t_copy * 1e3), "1.00", ""),
            ("plan (1-D, %d bins, mask)" % BINS, "%.2f" % (t_plan * 1e3), "%.1f" % (t_plan / t_copy), ""),
            ("plan (2-D, %d x %d bins)" % (AZIMUTH_BINS, BINS), "%.2f" % (t_plan2d * 1e3),
             "%.1f" % (t_plan2d / t_copy), ""),
            ("KV_Integrate 1-D (bare call)", "%.2f" % (t_bare * 1e3), "%.2f" % (t_bare / t_copy), ""),
            ("Integrator.integrate1d", "%.2f" % (t_wrap * 1e3), "%.2f" % (t_wrap / t_copy),
             "wrapper +%.1f us" % ((t_wrap - t_bare) * 1e6)),
            ("Integrator.integrate2d (%d azimuthal)" % AZIMUTH_BINS, "%.2f" % (t_2d * 1e3), "%.2f" % (t_2d / t_copy),
             ""),
            ("64x64 frame, 100 bins: bare call", "%.4f" % (t_tiny_bare * 1e3), "", ""),
            ("64x64 frame, 100 bins: integrate1d", "%.4f" % (t_tiny_wrap * 1e3), "",
             "wrapper +%.1f us" % ((t_tiny_wrap - t_tiny_bare) * 1e6)),
            ("integrate1d + analyse()", "%.2f" % (t_analyse * 1e3), "%.2f" % (t_analyse / t_copy), "")]
    try:
        import pyFAI  # noqa: F401
        have_pyfai = True
    except ImportError:
        have_pyfai = False
    if have_pyfai:
        for label, first, steady in pyfai_times(frame, poni_path, repeat):
            rows.append((label + " (OpenMP threads)", "%.2f" % (steady * 1e3), "%.2f" % (steady / t_copy),
                         "first call %.0f ms; tavrix 1-D %.1fx faster" % (first * 1e3, steady / t_wrap)))
        for label, first, steady, copy in pyfai_single_thread(poni_path):
            rows.append((label + " (1 thread)", "%.2f" % (steady * 1e3), "%.2f" % (steady / copy),
                         "first call %.0f ms; tavrix 1-D %.1fx faster" % (first * 1e3, (steady / copy) / (t_wrap / t_copy))))
    table("Per %dx%d int32 frame into %d bins, one thread for tavrix (plan %.1f bytes per pixel 1-D, %.1f 2-D)"
          % (SHAPE[0], SHAPE[1], BINS, plan.nbytes / frame.size, plan2d.nbytes / frame.size),
          ("step", "ms", "x memcpy", "note"), rows)

    # ---- the command over a folder of frames ----
    count = 16 if QUICK else 60
    folder = os.path.join(work, "frames")
    os.makedirs(folder)
    for k in range(count):
        tavrix.cbf.write(os.path.join(folder, "frame_%05d.cbf" % k), frame_of(k % 4 + 1), fsync=False)
    passes = 1 if QUICK else 5
    cli_rows = []
    for jobs in (1, 4, 15):
        fps = max(cli_frames_per_second(folder, poni_path, jobs, count, passes) for _ in range(1 if QUICK else 2))
        cli_rows.append(("%d process%s" % (jobs, "es" if jobs > 1 else ""), "%.1f" % fps))
    table("tavrix-cbf integrate --analyse, %d CBF frames of %dx%d (%d files, each %d times), %d bins; read, "
          "integrate, analyse, write; process start and plan included" % (count * passes, SHAPE[0], SHAPE[1], count,
                                                                          passes, BINS),
          ("jobs", "frames/s"), cli_rows)


if __name__ == "__main__":
    main()
