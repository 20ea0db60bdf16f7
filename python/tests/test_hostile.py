"""Hostile input and unlucky output, for every tool and Python reader in one table.

Each case runs in a child process under a memory limit (RLIMIT_AS) well
below the size of the hostile file, and must end with its message and exit
status: no MemoryError escaping, no read sized by what the input announces,
no success reported for output that never reached the disk. Large files are
sparse, so they cost no disk space.
"""

import contextlib
import os
import resource
import subprocess
import sys

import numpy as np
import pytest

import tavrix
import tavrix.cbf
from support import full_device, full_disk, sphere_curve, tool, write_curve

# Far below the hostile files (1 GiB and more), far above what a tool needs.
MEMORY_LIMIT = 768 << 20

# Runs one Python statement; an exception becomes its type and message on
# standard output and exit status 1.
PYTHON_RUNNER = """
import sys
import tavrix, tavrix.cbf
try:
    exec(sys.argv[1])
except Exception as exc:
    print("%s: %s" % (type(exc).__name__, exc))
    sys.exit(1)
"""


def _sparse(path, head, length, tail=b""):
    """A file of `length` bytes: `head`, a hole of zeros, then `tail`."""
    with open(path, "wb") as f:
        f.write(head)
        f.seek(length - len(tail))
        f.write(tail)
        f.truncate(length)
    return str(path)


def _frame_claiming(path, rows, columns):
    """A CBF file whose header announces rows x columns pixels, with the length to match (all holes)."""
    small = tavrix.cbf.encode(np.zeros((4, 4), np.int32))
    head = small[:small.index(tavrix.cbf.START_MARK) + 4]
    for field, value in ((b"X-Binary-Size: 16", b"X-Binary-Size: %d" % (rows * columns)),
                         (b"X-Binary-Number-of-Elements: 16", b"X-Binary-Number-of-Elements: %d" % (rows * columns)),
                         (b"X-Binary-Size-Fastest-Dimension: 4", b"X-Binary-Size-Fastest-Dimension: %d" % columns),
                         (b"X-Binary-Size-Second-Dimension: 4", b"X-Binary-Size-Second-Dimension: %d" % rows)):
        assert field in head
        head = head.replace(field, value)
    closing = b"\r\n" + tavrix.cbf.BOUNDARY + b"--\r\n;\r\n\r\n"
    return _sparse(path, head, len(head) + rows * columns + tavrix.cbf.PADDING + len(closing), closing)


def _fifo(path):
    """A named pipe that nobody writes: opening it to read would wait for ever."""
    os.mkfifo(path)
    return str(path)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    good = str(folder / "good.cbf")
    tavrix.cbf.write(good, np.arange(12, dtype=np.int32).reshape(3, 4), fsync=False)
    (q, i, e), _ = sphere_curve(points=300)
    big_object = (tavrix.streamfile._HEADER.pack(tavrix.streamfile.MAGIC, 1)
                  + tavrix.streamfile._HEADER.pack(9, 0xFA000000) + bytes(484))
    (folder / "big-object.sfx").write_bytes(big_object)
    return {
        "good": good,
        "curve": write_curve(folder / "curve.dat", q, i, e),
        "garbage": _sparse(folder / "garbage.cbf", b"garbage, not a frame\n", 1 << 30),
        "nuls": _sparse(folder / "nuls.bin", b"", 2 << 30),
        "huge": _frame_claiming(folder / "huge.cbf", 20000, 40000),
        "long": _sparse(folder / "long.cbf", open(good, "rb").read(), 1 << 30),
        "big-object": str(folder / "big-object.sfx"),
        "zero": "/dev/zero",
        "fifo": _fifo(folder / "frame.cbf"),
    }


def _cbf_tool(*args):
    return [sys.executable, "-m", "tavrix.cli"] + list(args)


def _python(statement):
    return [sys.executable, "-c", PYTHON_RUNNER, statement]


# (name, command built from the file names, exit status, texts expected in
# standard output and error together, output to /dev/full).
CASES = [
    # tavrix-cbf: the kind of file from its first bytes; every failure, memory
    # included, in its own file's report, and the good file after it done
    ("cbf verify: 1 GiB of garbage", lambda f: _cbf_tool("verify", f["garbage"], f["good"]), 1,
     ["garbage.cbf: DAMAGED: not a CBF file", "good.cbf: OK"], False),
    ("cbf stats: 1 GiB of garbage", lambda f: _cbf_tool("stats", f["garbage"], f["good"]), 1,
     ["garbage.cbf: not a CBF file", "good.cbf,3,4,66"], False),
    ("cbf verify: a frame larger than memory", lambda f: _cbf_tool("verify", f["huge"], f["good"]), 1,
     ["huge.cbf: DAMAGED: out of memory", "good.cbf: OK"], False),
    ("cbf verify: 2 GiB of NULs", lambda f: _cbf_tool("verify", f["nuls"]), 1, ["not a CBF file"], False),
    ("cbf verify: /dev/zero", lambda f: _cbf_tool("verify", f["zero"], f["good"]), 1,
     ["/dev/zero: DAMAGED: not a regular file", "good.cbf: OK"], False),
    ("cbf verify: a named pipe", lambda f: _cbf_tool("verify", f["fifo"], f["good"]), 1,
     ["frame.cbf: DAMAGED: not a regular file", "good.cbf: OK"], False),
    ("cbf info: /dev/zero", lambda f: _cbf_tool("info", f["zero"]), 1, ["not a regular file"], False),
    ("cbf verify: output to a full disk", lambda f: _cbf_tool("verify", f["good"]), 1,
     ["tavrix-cbf: writing the output failed: No space left on device"], True),
    ("cbf stats: output to a full disk", lambda f: _cbf_tool("stats", f["good"]), 1,
     ["writing the output failed"], True),
    # tavrix-objdump
    ("objdump: /dev/zero", lambda f: [tool("tavrix-objdump"), f["zero"]], 1, ["not a regular file or a pipe"],
     False),
    ("objdump: 2 GiB of NULs", lambda f: [tool("tavrix-objdump"), f["nuls"]], 1,
     ["damage at offset 8: object size 0"], False),
    ("objdump: 4 GB announced in 500 bytes", lambda f: [tool("tavrix-objdump"), f["big-object"]], 1,
     ["damage at offset 8"], False),
    ("objdump: output to a full disk", lambda f: [tool("tavrix-objdump"), f["big-object"]], 1,
     ["tavrix-objdump: writing the listing of", "No space left on device"], True),
    # tavrix-sas
    ("sas: /dev/zero", lambda f: [tool("tavrix-sas"), f["zero"], f["curve"]], 1,
     ["/dev/zero: not a regular file or a pipe", "Rg"], False),
    ("sas: 2 GiB of NULs", lambda f: [tool("tavrix-sas"), f["nuls"]], 1, ["line longer than 1 MiB"], False),
    ("sas: table to a full disk", lambda f: [tool("tavrix-sas"), f["curve"]], 1,
     ["tavrix-sas: writing the results failed: No space left on device"], True),
    ("demo: report to a full disk", lambda f: [tool("tavrix-demo")], 1, ["tavrix-demo: writing the report failed"],
     True),
    ("sas: JSON to a full disk", lambda f: [tool("tavrix-sas"), f["curve"], "--json"], 1,
     ["writing the results failed"], True),
    # the Python readers
    ("cbf.read: 1 GiB of garbage", lambda f: _python("tavrix.cbf.read(%r)" % f["garbage"]), 1,
     ["ValueError: ", "not a CBF file"], False),
    ("cbf.read: 2 GiB of NULs", lambda f: _python("tavrix.cbf.read(%r, verify=True)" % f["nuls"]), 1,
     ["ValueError: ", "not a CBF file"], False),
    ("cbf.read: a good frame and 1 GiB more", lambda f: _python("tavrix.cbf.read(%r)" % f["long"]), 1,
     ["ValueError: ", "the file is 1073741824 bytes, but its header accounts for"], False),
    ("cbf.read: /dev/zero", lambda f: _python("tavrix.cbf.read('/dev/zero')"), 1,
     ["ValueError: /dev/zero: not a regular file"], False),
    ("cbf.read: a frame larger than memory", lambda f: _python("tavrix.cbf.read(%r)" % f["huge"]), 1,
     ["MemoryError"], False),
    ("cbf.read_header: /dev/zero", lambda f: _python("tavrix.cbf.read_header('/dev/zero')"), 1,
     ["ValueError: /dev/zero: not a regular file"], False),
    ("StreamFile: 4 GB announced in 500 bytes",
     lambda f: _python("list(tavrix.StreamFile(%r, header_sizes={9: 0}))" % f["big-object"]), 1,
     ["ValueError: ", "4194304000 bytes announced, the file ends after 492"], False),
    ("cbf.read: a named pipe", lambda f: _python("tavrix.cbf.read(%r)" % f["fifo"]), 1,
     ["ValueError: ", "not a regular file"], False),
    ("StreamFile: /dev/zero", lambda f: _python("tavrix.StreamFile('/dev/zero')"), 1,
     ["ValueError: /dev/zero: not a regular file"], False),
    ("read_curve: 2 GiB of NULs", lambda f: _python("tavrix.read_curve(%r)" % f["nuls"]), 1,
     ["ValueError: ", "more than 1 GiB"], False),
    ("read_curve: /dev/zero", lambda f: _python("tavrix.read_curve('/dev/zero')"), 1,
     ["ValueError: /dev/zero: not a regular file"], False),
]


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


@pytest.mark.parametrize("command,status,texts,full", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_case(files, command, status, texts, full):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    with full_device() if full else contextlib.nullcontext(subprocess.PIPE) as stdout:
        run = subprocess.run(command(files), stdout=stdout, stderr=subprocess.PIPE, preexec_fn=_limit_memory,
                             env=env, timeout=120)
    said = (run.stdout or b"").decode("utf-8", "replace") + run.stderr.decode("utf-8", "replace")
    assert run.returncode == status, said
    for text in texts:
        assert text in said
    assert "Traceback" not in said or texts[0].startswith(("ValueError", "MemoryError")), said


def test_a_plot_that_cannot_be_written_whole_leaves_nothing_behind(files):
    # The plot is some 37 KB: a disk of 16 KiB cannot take it.
    with full_disk(16 << 10) as (folder, limit):
        plot = os.path.join(folder, "curve.svg")
        run = subprocess.run([tool("tavrix-sas"), files["curve"], "--json", "--plot", plot], capture_output=True,
                             text=True, preexec_fn=limit, timeout=120)
        assert run.returncode == 1, run.stderr
        assert "tavrix-sas: cannot write %s" % plot in run.stderr
        assert len(run.stdout.splitlines()) == 1, "one JSON line for the curve"
        assert os.listdir(folder) == [], "no plot cut short, no scratch file"
