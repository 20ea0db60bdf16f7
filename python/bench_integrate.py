#!/usr/bin/python3
"""Speed of the radial integration beside memcpy of the frame and beside pyFAI, in one run.

Run from the repository after `make build`:

    PYTHONPATH=python TAVRIX_LIBRARY=build/libTavrix.so.0 /usr/bin/python3 python/bench_integrate.py [--quick] [--threads N]

One 2048 x 2048 int32 frame (rings over a background, module gaps flagged
with -1) into 1,000 bins of q, solid angle and polarization on, Poisson
errors, and into a cake of 1,000 x 360 bins: the library's call through
ctypes, the Python Integrator, pyFAI's CSR and histogram engines without
pixel splitting on the same frame, bins and mask (pyFAI is given the gaps as
its mask, which it needs to leave them out). Plan making stands beside
pyFAI's own set-up: AzimuthalIntegrator construction and its first CSR
integrate1d. pyFAI runs with N OpenMP threads (default 1, as the library's
call is single-threaded); the variable is set before pyFAI is imported.
Every figure is the best of several repeats, the contenders alternating
(the machine is shared): the ratios hold from run to run.
"""

import ctypes
import os
import sys
import time

THREADS = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 1
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402

import tavrix  # noqa: E402
import tavrix._lib as L  # noqa: E402

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7
SIDE, BINS, AZIMUTHS = 2048, 1000, 360
GEOMETRY = dict(distance=0.3, poni1=0.0771, poni2=0.0765, rot1=0.01, rot2=-0.005, rot3=0.0, wavelength=1e-10,
                pixel1=75e-6, pixel2=75e-6)


def make_frame():
    rng = np.random.default_rng(5)
    i, j = np.indices((SIDE, SIDE))
    r = np.hypot(i - 1028.0, j - 1020.0)
    frame = (50 + 2000 * np.exp(-((r - 600) / 20) ** 2) + rng.integers(0, 20, r.shape)).astype(np.int32)
    frame[:, (np.arange(SIDE) % 256) >= 249] = -1
    frame[(np.arange(SIDE) % 512) >= 495, :] = -1
    return frame


def best_of(calls, repeat=REPEAT):
    """Best time of each call (seconds), the calls alternating round by round."""
    times = {name: [] for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: min(t) for name, t in times.items()}


def library_call(plan, frame, bins):
    out = {k: np.empty(bins) for k in ("intensity", "sigma")}
    count = np.empty(bins, np.uint64)
    result = L.KV_IntegrationResult(out["intensity"].ctypes.data, out["sigma"].ctypes.data, None, None, None,
                                    count.ctypes.data)

    def call():
        assert L.KV_Integrate(plan, frame.ctypes.data, L.KV_PIXEL_TYPES["int32"], ctypes.byref(result)) == 0
    call.arrays = out, count  # the result points into them: they live as long as the call
    return call


def make_plan(azimuthal_bins):
    g = GEOMETRY
    geometry = L.KV_IntegrationGeometry(SIDE, SIDE, g["pixel1"], g["pixel2"], g["distance"], g["poni1"],
                                        g["poni2"], g["rot1"], g["rot2"], g["rot3"], g["wavelength"])
    setup = L.KV_IntegrationSetup(radialBins=BINS, azimuthalBins=azimuthal_bins, unit=L.KV_RADIAL_UNITS["q_nm^-1"],
                                  solidAngle=1, polarization=0.99, errorModel=L.KV_ERROR_MODELS["poisson"])
    plan = L.KV_CreateIntegrationPlan(ctypes.byref(geometry), ctypes.byref(setup), None)
    assert plan
    return plan


def main():
    frame = make_frame()
    copy = np.empty_like(frame)
    memcpy = lambda: np.copyto(copy, frame)  # noqa: E731
    plan1, plan2 = make_plan(0), make_plan(AZIMUTHS)
    ours1 = library_call(plan1, frame, BINS)
    ours2 = library_call(plan2, frame, BINS * AZIMUTHS)
    integrator = tavrix.Integrator(shape=frame.shape, bins=BINS, unit="q_nm^-1", polarization=0.99, **GEOMETRY)
    wrapper = lambda: integrator.integrate1d(frame)  # noqa: E731
    plan_bytes = L.KV_IntegrationPlanBytes(plan1)

    print("libTavrix radial integration, %d x %d int32 frame, %d bins (cake %d x %d), pyFAI on %d thread%s"
          % (SIDE, SIDE, BINS, BINS, AZIMUTHS, THREADS, "" if THREADS == 1 else "s"))
    print("plan memory: %.2f bytes per pixel (1-D), %.2f (cake)"
          % (plan_bytes / frame.size, L.KV_IntegrationPlanBytes(plan2) / frame.size))
    calls = {"memcpy": memcpy, "library 1-D": ours1, "Integrator.integrate1d": wrapper, "library 2-D": ours2}

    try:
        import pyFAI  # noqa: F401
        from pyFAI.azimuthalIntegrator import AzimuthalIntegrator
        from pyFAI.detectors import Detector
    except ImportError:
        AzimuthalIntegrator = None
    gaps = frame < 0
    if AzimuthalIntegrator is not None:
        g = GEOMETRY

        def pyfai_setup():
            ai = AzimuthalIntegrator(dist=g["distance"], poni1=g["poni1"], poni2=g["poni2"], rot1=g["rot1"],
                                     rot2=g["rot2"], rot3=g["rot3"], wavelength=g["wavelength"],
                                     detector=Detector(pixel1=g["pixel1"], pixel2=g["pixel2"], max_shape=frame.shape))
            ai.integrate1d(frame, BINS, unit="q_nm^-1", method=("no", "csr", "cython"), mask=gaps,
                           polarization_factor=0.99, error_model="poisson")
            return ai
        ai = pyfai_setup()
        one = dict(unit="q_nm^-1", mask=gaps, polarization_factor=0.99, error_model="poisson")
        calls["pyFAI csr 1-D"] = lambda: ai.integrate1d(frame, BINS, method=("no", "csr", "cython"), **one)
        calls["pyFAI histogram 1-D"] = lambda: ai.integrate1d(frame, BINS, method=("no", "histogram", "cython"), **one)
        two = dict(unit="q_nm^-1", mask=gaps, polarization_factor=0.99)
        calls["pyFAI csr 2-D"] = lambda: ai.integrate2d(frame, BINS, AZIMUTHS, method=("no", "csr", "cython"), **two)
        calls["pyFAI histogram 2-D"] = lambda: ai.integrate2d(frame, BINS, AZIMUTHS,
                                                              method=("no", "histogram", "cython"), **two)
        calls["pyFAI set-up"] = pyfai_setup
        calls["pyFAI csr 2-D"]()  # its 2-D engine is built on first use, outside the timing

    def our_plan():
        L.KV_FreeIntegrationPlan(make_plan(0))
    calls["library plan"] = our_plan
    calls["Integrator()"] = lambda: tavrix.Integrator(shape=frame.shape, bins=BINS, unit="q_nm^-1",
                                                      polarization=0.99, **GEOMETRY)
    times = best_of(calls)
    base = times["memcpy"]
    print("%-26s %10s %12s %14s" % ("", "ms", "x memcpy", "x library 1-D"))
    for name, t in times.items():
        print("%-26s %10.3f %12.2f %14.2f" % (name, t * 1e3, t / base, t / times["library 1-D"]))
    if "pyFAI set-up" in times:
        print("plan making: library %.1f ms, pyFAI set-up %.1f ms (%.1fx)"
              % (times["library plan"] * 1e3, times["pyFAI set-up"] * 1e3, times["pyFAI set-up"] / times["library plan"]))
        print("pyFAI csr / library, 1-D: %.1fx; 2-D: %.1fx"
              % (times["pyFAI csr 1-D"] / times["library 1-D"], times["pyFAI csr 2-D"] / times["library 2-D"]))
    L.KV_FreeIntegrationPlan(plan1)
    L.KV_FreeIntegrationPlan(plan2)


if __name__ == "__main__":
    main()
