"""Shared helpers of the package tests: where the built tools are, sample data."""

import contextlib
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile

import numpy as np
import pytest

import tavrix._lib as lib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def tool(name):
    """Path of a built tool (tavrix-sas, tavrix-objdump): TAVRIX_TOOLS_DIR, else beside the library."""
    for folder in (os.environ.get("TAVRIX_TOOLS_DIR"), os.path.dirname(os.path.abspath(lib.path)),
                   os.path.join(REPO, "build")):
        if folder and os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    found = shutil.which(name)
    if found:
        return found
    pytest.skip("%s not found (set TAVRIX_TOOLS_DIR)" % name)


def rng(seed=0):
    return np.random.default_rng(seed)


def sphere_curve(radius=50.0, spread=0.1, i0=1000.0, points=1000, q_first=0.004, q_last=0.6,
                 relative_error=0.01):
    """Spheres with a Gaussian spread of radii, in double precision, and their exact Rg.

    The same construction as the library's built-in sample curve: radii cut
    at 5 standard deviations, intensity weighted by V**2 (R**6).
    """
    q = np.linspace(q_first, q_last, points)
    if spread > 0:
        r = np.linspace(radius * (1 - 5 * spread), radius * (1 + 5 * spread), 401)
        w = np.exp(-0.5 * ((r - radius) / (spread * radius)) ** 2)
    else:
        r, w = np.array([radius]), np.array([1.0])
    sw = w * r ** 6
    sw /= sw.sum()
    x = np.outer(q, r)
    form = (3 * (np.sin(x) - x * np.cos(x)) / x ** 3) ** 2
    intensity = i0 * form @ sw
    rg = np.sqrt(0.6 * np.sum(w * r ** 8) / np.sum(w * r ** 6))
    error = relative_error * intensity
    return (q.astype(np.float32), intensity.astype(np.float32), error.astype(np.float32)), rg


def write_curve(path, q, intensity, error):
    with open(path, "w") as out:
        out.write("# q I error\n")
        for row in zip(q, intensity, error):
            out.write("%.9g %.9g %.9g\n" % tuple(float(v) for v in row))
    return str(path)


@contextlib.contextmanager
def full_disk(size=4 << 20):
    """A folder on a file system of `size` bytes that fills up: yields (folder, limit).

    As root it is a tmpfs mounted for the test. Where mounting is not
    allowed it is a plain folder, and `limit` (a ``preexec_fn`` for the
    writer's child process) keeps that process's files below `size`
    (RLIMIT_FSIZE, SIGXFSZ ignored): a write past it fails with EFBIG, as one
    on a full disk fails with ENOSPC. Run every writer through `limit`.
    """
    folder = tempfile.mkdtemp(prefix="tavrix-full-")
    mounted = (os.geteuid() == 0 and shutil.which("mount") is not None
               and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder],
                                  capture_output=True).returncode == 0)

    def limit():
        if not mounted:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    try:
        yield folder, limit
    finally:
        if mounted:
            subprocess.run(["umount", "-l", folder], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def full_device():
    """/dev/full opened for writing, checked to be the device (every write fails with ENOSPC).

    Yields the open file; its ``/proc/self/fd`` path reopens the same device.
    Skips where there is no such device.
    """
    try:
        sink = open("/dev/full", "wb", buffering=0)
    except OSError:
        pytest.skip("no /dev/full")
    with sink:
        if not stat.S_ISCHR(os.fstat(sink.fileno()).st_mode):
            pytest.skip("/dev/full is no device here")
        yield sink
