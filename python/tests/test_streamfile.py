"""StreamFile against the library's own object stream classes (a small C++ host built here)."""

import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import tavrix
import tavrix._lib as lib
from support import REPO, tool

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


def test_close_reports_a_failed_final_flush():
    f = tavrix.StreamFile("/dev/full", "w")
    f.write(1, b"", b"x" * 100)  # stays in the buffer until the close
    with pytest.raises(OSError):
        f.close()
    assert f.closed
    with pytest.raises(OSError):
        with tavrix.StreamFile("/dev/full", "w") as g:
            g.write(1, b"", b"y")


def good_file():
    out = struct.pack("<II", 0x72786673, 1)
    out += struct.pack("<II", 5, 12) + b"abcd"
    out += struct.pack("<II", 6, 10) + b"xy"
    return out


@pytest.mark.parametrize("data,message", [
    (b"", "no file header"),
    (b"\x73\x66\x78", "no file header"),
    (b"deda\x01\x00\x00\x00", "magic"),
    (struct.pack("<II", 0x72786673, 2), "version 2"),
    (good_file()[:-1], "offset 20: 10 bytes announced"),
    (good_file() + b"\x01\x02\x03", "offset 30: the object header is cut off"),
    (good_file() + struct.pack("<II", 1, 4), "offset 30: size 4"),
    (good_file() + struct.pack("<II", 5, 9), "offset 30: size 9 is shorter than its header"),
])
def test_damaged_files(tmp_path, data, message):
    path = tmp_path / "bad.sfx"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message):
        with tavrix.StreamFile(path, header_sizes={5: 4}) as f:
            list(f)
    if len(data) >= 30:
        with pytest.raises(ValueError, match="damaged object"):
            with tavrix.StreamFile(path, header_sizes={5: 4}) as f:
                f.seek(9)
