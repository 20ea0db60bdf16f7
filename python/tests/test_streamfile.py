"""StreamFile against the library's own object stream classes (a small C++ host built here)."""

import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import tavrix
import tavrix._lib as lib
from support import REPO, full_device, full_disk, tool

HEADERS = {7: 4, 3: 0, 0xFFFFFFFF: 0}
EXPECTED = [
    (7, struct.pack("<I", 0xA1B2C3D4), bytes([1, 2, 3, 4, 5])),
    (3, b"", b""),
    (0xFFFFFFFF, b"", bytes((i * 7) % 256 for i in range(1000))),
    (7, struct.pack("<I", 0xA1B2C3D4), b""),
]


@pytest.fixture(scope="module")
def oracle(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    folder = tmp_path_factory.mktemp("oracle")
    exe = str(folder / "stream_oracle")
    libdir = os.path.dirname(os.path.abspath(lib.path))
    subprocess.run([compiler, "-std=c++17", "-O1", "-I", os.path.join(REPO, "include"),
                    os.path.join(os.path.dirname(__file__), "stream_oracle.cpp"), "-o", exe,
                    os.path.abspath(lib.path), "-Wl,-rpath," + libdir], check=True)
    return exe


def dump(oracle, path):
    run = subprocess.run([oracle, "dump", str(path)], capture_output=True, text=True, check=True)
    return run.stdout.splitlines()


def dump_line(obj):
    type_, header, payload = obj
    return "%d %d %s %s" % (type_, 8 + len(header) + len(payload), header.hex() or "-", payload.hex() or "-")


def test_reads_what_the_library_writes(oracle, tmp_path):
    path = tmp_path / "lib.sfx"
    subprocess.run([oracle, "write", str(path)], check=True)
    with tavrix.StreamFile(path, header_sizes=HEADERS) as f:
        assert (f.magic, f.version) == (0x72786673, 1)
        assert list(f) == EXPECTED
        assert f.count() == 4 and f.count(7) == 2


def test_library_reads_what_python_writes(oracle, tmp_path):
    path = tmp_path / "py.sfx"
    with tavrix.StreamFile(path, "w") as f:
        for type_, header, payload in EXPECTED:
            assert f.write(type_, header, np.frombuffer(payload, np.uint8)) == 8 + len(header) + len(payload)
    assert path.read_bytes()[:16] == bytes.fromhex("73667872 01000000 07000000 11000000".replace(" ", ""))
    assert dump(oracle, path) == ["file 72786673 1"] + [dump_line(o) for o in EXPECTED]
    listing = subprocess.run([tool("tavrix-objdump"), str(path)], capture_output=True, text=True)
    assert listing.returncode == 0 and "4 objects, file whole" in listing.stdout


def test_a_type_without_a_header_size_comes_back_unsplit(oracle, tmp_path):
    path = tmp_path / "lib.sfx"
    subprocess.run([oracle, "write", str(path)], check=True)
    with tavrix.StreamFile(path, header_sizes={3: 0}) as f:
        objects = list(f)
    # Type 7 carries four header bytes the reader was not told of: once they came back as payload.
    assert [o.type for o in objects] == [o[0] for o in EXPECTED]
    for obj, (type_, header, payload) in zip(objects, EXPECTED):
        if type_ == 3:
            assert obj == (3, b"", b"")
            continue
        assert obj.header is None and isinstance(obj.payload, tavrix.streamfile.Unsplit)
        assert obj.payload.data == header + payload and obj.payload.split(len(header)) == (header, payload)
        with pytest.raises(TypeError):
            np.frombuffer(obj.payload, np.uint8)
    assert "header_sizes={7: n}" in repr(objects[0].payload)


def test_writes_arrays_without_regard_to_their_layout(tmp_path):
    frame = np.arange(48, dtype=np.uint16).reshape(6, 8)
    with tavrix.StreamFile(tmp_path / "a.sfx", "w") as f:
        f.write(2, struct.pack("<II", 8, 6), frame)
        f.write(2, struct.pack("<II", 4, 6), frame[:, ::2])
    with tavrix.StreamFile(tmp_path / "a.sfx", header_sizes={2: 8}) as f:
        (t1, h1, p1), (t2, h2, p2) = list(f)
    np.testing.assert_array_equal(np.frombuffer(p1, np.uint16).reshape(6, 8), frame)
    np.testing.assert_array_equal(np.frombuffer(p2, np.uint16).reshape(6, 4), frame[:, ::2])


def test_seek_by_ordinal_and_type(tmp_path):
    path = tmp_path / "s.sfx"
    types = [1, 2, 1, 1, 2]
    with tavrix.StreamFile(path, "w") as f:
        for k, t in enumerate(types):
            f.write(t, b"", bytes([k]) * (k + 1))
    with tavrix.StreamFile(path, header_sizes=0) as f:
        f.seek(2)  # scans, indexing the first two objects
        assert f.read() == (1, b"", bytes([2]) * 3)
        assert f.count() == 3
        f.seek(1)  # from the index
        assert f.read()[2] == bytes([1]) * 2
        f.seek(1, type=2)
        assert f.read()[2] == bytes([4]) * 5
        f.seek(0, type=1)
        assert [o[2][0] for o in f] == [0, 1, 2, 3, 4]
        assert f.count() == 5 and f.count(1) == 3 and f.count(9) == 0
        with pytest.raises(IndexError, match="holds 3"):
            f.seek(3, type=1)
        with pytest.raises(IndexError):
            f.seek(5)
        f.seek(4)
        assert f.read()[0] == 2 and f.read() is None


def test_a_device_that_takes_nothing_fails_the_open():
    # Unbuffered: the file header that does not fit fails at once.
    with full_device() as sink:
        with pytest.raises(OSError, match="writing the file header failed"):
            tavrix.StreamFile("/proc/self/fd/%d" % sink.fileno(), "w")


FILLING_WRITER = """
import sys
import numpy as np
import tavrix
f = tavrix.StreamFile(sys.argv[1], "w")
for k in range(60):
    try:
        f.write(1 + k % 3, b"h%03d" % k, np.full(150000 + 7919 * k, k, np.uint8))
    except OSError as exc:
        print("write failed", k, exc)
        break
try:
    f.close()
    print("closed")
except OSError as exc:
    print("close failed", exc)
"""


def test_full_disk_keeps_every_whole_object_and_reports_the_loss():
    with full_disk() as (folder, limit):
        path = os.path.join(folder, "filling.sfx")
        run = subprocess.run([sys.executable, "-c", FILLING_WRITER, path], capture_output=True, text=True,
                             preexec_fn=limit, timeout=120)
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert len(lines) == 2 and lines[0].startswith("write failed "), run.stdout
        whole = int(lines[0].split()[2])
        assert 0 < whole < 60
        assert "the file ends after the last whole object" in lines[0]
        assert lines[1].startswith("close failed") and "holds the %d objects before it" % whole in lines[1]
        assert os.path.getsize(path) == 8 + sum(12 + 150000 + 7919 * k for k in range(whole))
        with tavrix.StreamFile(path, header_sizes={1: 4, 2: 4, 3: 4}) as f:
            objects = list(f)
        assert [(t, h) for t, h, _ in objects] == [(1 + k % 3, b"h%03d" % k) for k in range(whole)]
        for k, (_, _, payload) in enumerate(objects):
            assert payload == bytes([k]) * (150000 + 7919 * k)


def test_an_announced_size_is_believed_only_as_far_as_the_file_goes(tmp_path):
    # 500 bytes announcing a 4.2 GB object: refused without allocating it.
    path = tmp_path / "big.sfx"
    path.write_bytes(struct.pack("<II", 0x72786673, 1) + struct.pack("<II", 9, 0xFA000000) + bytes(484))
    with tavrix.StreamFile(path, header_sizes={9: 0}) as f:
        with pytest.raises(ValueError, match="offset 8: 4194304000 bytes announced, the file ends after 492"):
            f.read()
    # Without a length to check against (a pipe, /dev/zero) nothing is read.
    fifo = tmp_path / "big.fifo"
    os.mkfifo(fifo)
    for source in (fifo, "/dev/zero"):
        with pytest.raises(ValueError, match="not a regular file"):
            tavrix.StreamFile(source)
