#!/usr/bin/python3
"""Accuracy of the automatic Guinier analysis on model curves, beside two
independent automatic Guinier programs when they are installed.

Five particle shapes (monodisperse and polydisperse spheres, a cylinder of
length ten radii, a prolate ellipsoid, a core-shell sphere), each on 1000
points from q = 0.003 to 0.5 with a flat background of 2e-5 I0 and errors
growing from 0.3 % (or 1 %) at I0 as the fourth root of I0 / I, drawn over
SEEDS noise seeds. For each shape and noise level: the rms error of Rg
against the exact value, and for the library the share of curves whose
headline error covers the exact Rg and the mean headline error over the rms
error seen.

    python3 python/bench_guinier.py [SEEDS]

The programs compared are FreeSAS's ``freesas.autorg.autoRg`` and BioXTAS
RAW's ``bioxtasraw.RAWAPI.auto_guinier`` (Debian's python3-freesas and
python3-bioxtasraw), run as they are; a missing one is left out.
"""

import contextlib
import io
import math
import os
import sys
import warnings

import numpy as np
from numpy.polynomial.legendre import leggauss

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tavrix  # noqa: E402

NODES, WEIGHTS = leggauss(96)
MU, MU_WEIGHTS = 0.5 * (NODES + 1), 0.5 * WEIGHTS  # Gauss-Legendre on [0, 1]


def sphere_amplitude(x):
    x = np.asarray(x, dtype=np.float64)
    out = np.ones_like(x)
    big = np.abs(x) > 1e-3
    xb = x[big]
    out[big] = 3 * (np.sin(xb) - xb * np.cos(xb)) / xb ** 3
    small = ~big
    out[small] = 1 - x[small] ** 2 / 10
    return out


def monodisperse(q, radius=40.0):
    return sphere_amplitude(q * radius) ** 2, math.sqrt(0.6) * radius


def polydisperse(q, radius=40.0, width=0.1):
    r = np.linspace(radius * (1 - 5 * width), radius * (1 + 5 * width), 401)
    w = np.exp(-0.5 * ((r - radius) / (width * radius)) ** 2) * r ** 6
    w /= w.sum()
    intensity = (sphere_amplitude(np.outer(q, r)) ** 2) @ w
    rg = math.sqrt(0.6 * (w * r ** 2).sum())  # <R^8>/<R^6> with the R^6 weight
    return intensity, rg


def cylinder(q, radius=12.0, length=120.0):
    from scipy.special import j1
    mu = MU[None, :]
    a = np.outer(q, np.sqrt(1 - MU ** 2)) * radius
    b = np.outer(q, MU) * length / 2
    with np.errstate(invalid="ignore", divide="ignore"):
        f_radial = np.where(a > 1e-8, 2 * j1(a) / a, 1.0)
        f_axial = np.where(b > 1e-8, np.sin(b) / b, 1.0)
    del mu
    intensity = (f_radial * f_axial) ** 2 @ MU_WEIGHTS
    return intensity, math.sqrt(radius ** 2 / 2 + length ** 2 / 12)


def ellipsoid(q, radius=25.0, ratio=2.5):
    r = radius * np.sqrt(1 + (ratio ** 2 - 1) * MU ** 2)
    intensity = sphere_amplitude(np.outer(q, r)) ** 2 @ MU_WEIGHTS
    return intensity, radius * math.sqrt((2 + ratio ** 2) / 5)


def core_shell(q, core=25.0, shell=35.0, core_contrast=1.0, shell_contrast=0.4):
    vc, vs = core ** 3, shell ** 3
    delta = core_contrast - shell_contrast
    amplitude = delta * vc * sphere_amplitude(q * core) + shell_contrast * vs * sphere_amplitude(q * shell)
    forward = delta * vc + shell_contrast * vs
    rg2 = 0.6 * (delta * core ** 5 + shell_contrast * shell ** 5) / (delta * vc + shell_contrast * vs)
    return (amplitude / forward) ** 2, math.sqrt(rg2)


SHAPES = [("monodisperse sphere", monodisperse), ("polydisperse sphere", polydisperse),
          ("cylinder L = 10 R", cylinder), ("prolate ellipsoid", ellipsoid), ("core-shell sphere", core_shell)]


def measured(shape, low_q_error, i0=1000.0):
    q = np.linspace(0.003, 0.5, 1000)
    intensity, rg = shape(q)
    value = i0 * intensity + 2e-5 * i0
    error = low_q_error * np.power(i0 / np.maximum(value, 1e-30 * i0), 0.25) * value
    return q, value, error, rg


def ours(q, i, e):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = tavrix.porod_guinier(q.astype(np.float32), i.astype(np.float32), e.astype(np.float32))
    return a.RG, a.report["rgErr"]


def peers():
    found = {}
    try:
        from freesas.autorg import autoRg

        def freesas(q, i, e):
            return float(autoRg(np.c_[q, i, e].astype(np.float64)).Rg)
        found["FreeSAS"] = freesas
    except ImportError:
        pass
    try:
        import bioxtasraw.RAWAPI as raw

        def bioxtas(q, i, e):
            return float(raw.auto_guinier(raw.make_profile(q, i, e, "curve"))[0])
        found["RAW"] = bioxtas
    except ImportError:
        pass
    return found


def quiet(function, *args):
    """function(*args) with its prints and warnings held back; nan when it fails."""
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        try:
            value = function(*args)
        except Exception:  # a peer that gives up is counted as a failure
            return math.nan
    return value if value is not None and value > 0 else math.nan


def rms(errors):
    errors = [x for x in errors if math.isfinite(x)]
    return math.sqrt(sum(x * x for x in errors) / len(errors)) if errors else math.nan


def main():
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    others = peers()
    names = list(others)
    header = "%-20s %5s %9s %6s %7s" % ("shape", "noise", "rms %", "cover", "err/rms")
    for name in names:
        header += " %10s" % (name + " %")
    if names:
        header += " %8s" % "ratio"
    print("rms Rg error over %d seeds (%%), the library's coverage and error size; ratio = library / best peer"
          % seeds)
    print(header)
    worst = 0.0
    for noise in (0.003, 0.01):
        for label, shape in SHAPES:
            q, clean, error, exact = measured(shape, noise)
            mine, theirs, covered, reported = [], {n: [] for n in names}, 0, []
            for seed in range(1, seeds + 1):
                rng = np.random.default_rng(seed)
                noisy = clean + rng.standard_normal(clean.size) * error
                rg, rg_err = ours(q, noisy, error)
                mine.append(rg / exact - 1)
                covered += abs(rg - exact) <= rg_err
                reported.append(rg_err / exact)
                for name in names:
                    theirs[name].append(quiet(others[name], q, noisy, error) / exact - 1)
            mine_rms = rms(mine)
            line = "%-20s %4.1f%% %9.3f %3d/%-2d %7.2f" % (label, 100 * noise, 100 * mine_rms, covered, seeds,
                                                          np.mean(reported) / mine_rms)
            best = math.inf
            for name in names:
                r = rms(theirs[name])
                failed = sum(not math.isfinite(x) for x in theirs[name])
                line += " %10s" % ("%.3f" % (100 * r) + ("(%d f)" % failed if failed else ""))
                if math.isfinite(r):
                    best = min(best, r)
            if names:
                ratio = mine_rms / best if math.isfinite(best) else math.nan
                worst = max(worst, ratio)
                line += " %8.2f" % ratio
            print(line)
    if names:
        print("worst ratio %.2f (goal: at most 0.6)" % worst)


if __name__ == "__main__":
    main()
