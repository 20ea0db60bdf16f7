"""tavrix-cbf on a folder of generated files: output, CSV columns, exit statuses, progress bar."""

import csv
import io
import os
import pty
import subprocess
import sys

import numpy as np
import pytest

import tavrix.cbf as cbf
from tavrix import cli

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(cli.__file__)))
FRAMES = [np.int32, np.uint16, np.int16, np.uint32, np.int32]


@pytest.fixture
def folder(tmp_path):
    """Five good frames of mixed types, one cut short, one that is no CBF file."""
    rng = np.random.default_rng(7)
    frames = {}
    for k, dtype in enumerate(FRAMES):
        data = rng.poisson(30 + 10 * k, (24, 40)).astype(dtype)
        if np.dtype(dtype).kind == "i":
            data[3, ::5] = -1                       # flagged pixels count as 0
        path = str(tmp_path / ("frame%02d.cbf" % k))
        cbf.write(path, data, header_contents="# frame %d" % k)
        frames[path] = data
    good = sorted(frames)
    raw = open(good[1], "rb").read()
    with open(str(tmp_path / "frame05.cbf"), "wb") as f:
        f.write(raw[:len(raw) // 2 - 2000])
    with open(str(tmp_path / "frame06.cbf"), "wb") as f:
        f.write(b"not a frame\n")
    (tmp_path / "notes.txt").write_text("not listed: no .cbf suffix")
    mask = np.zeros((24, 40), np.int16)
    mask[:5, :5] = 1
    mask[10:20, 30:] = 2
    mask[23, 39] = 4                                  # region 3 is empty
    np.save(str(tmp_path / "mask.npy"), mask)
    return tmp_path, frames, good


def run(argv, capsys):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def test_verify(folder, capsys):
    path, frames, good = folder
    status, out, err = run(["verify", str(path)], capsys)
    assert status == 1
    lines = out.splitlines()
    assert [line.split(":")[0] for line in lines] == good + [str(path / "frame05.cbf"), str(path / "frame06.cbf")]
    assert all(": OK (24 x 40 " in line for line in lines[:5])
    assert "frame05.cbf: DAMAGED: file cut short" in lines[5]
    assert "frame06.cbf: DAMAGED: not a CBF file" in lines[6]
    assert "2 of 7 files could not be read" in err
    assert run(["verify"] + good, capsys)[0] == 0


def test_verify_flipped_byte(folder, capsys):
    _, _, good = folder
    raw = bytearray(open(good[0], "rb").read())
    raw[raw.index(cbf.START_MARK) + 100] ^= 0x40
    open(good[0], "wb").write(bytes(raw))
    status, out, _ = run(["verify"] + good, capsys)
    assert status == 1 and "DAMAGED: Content-MD5 mismatch" in out.splitlines()[0]


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_stats(folder, capsys, jobs):
    path, frames, good = folder
    status, out, err = run(["stats", str(path), "--roi", str(path / "mask.npy"), "--jobs", jobs], capsys)
    assert status == 1
    assert "frame05.cbf: file cut short" in err and "frame06.cbf: not a CBF file" in err
    assert "frame05" not in out and "frame06" not in out
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["file", "rows", "columns", "sum", "mean", "valid_pixels", "centroid_x", "centroid_y",
                       "roi_1", "roi_2", "roi_3", "roi_4"]
    assert [r[0] for r in rows[1:]] == good
    mask = np.load(str(path / "mask.npy"))
    for row in rows[1:]:
        data = frames[row[0]].astype(np.int64)
        valid = data >= 0                           # the flagged pixels are no data
        counts = np.maximum(data, 0).astype(np.float64)
        y, x = np.indices(counts.shape)
        assert row[1:3] == ["24", "40"]
        assert int(row[3]) == counts.sum()
        # The mean and the ROI means over the valid pixels, to the last digit of a double.
        assert float(row[4]) == int(data[valid].sum()) / int(valid.sum())
        assert int(row[5]) == valid.sum()
        assert float(row[6]) == pytest.approx((x * counts).sum() / counts.sum(), rel=1e-6)
        assert float(row[7]) == pytest.approx((y * counts).sum() / counts.sum(), rel=1e-6)
        for k in (1, 2, 4):
            region = (mask == k) & valid
            assert float(row[7 + k]) == int(data[region].sum()) / int(region.sum())
        assert row[10] == "nan"
    assert any(int(r[5]) < 24 * 40 for r in rows[1:])


def test_stats_refuses_a_damaged_frame_unless_told_not_to_verify(folder, capsys):
    _, _, good = folder
    raw = bytearray(open(good[0], "rb").read())
    raw[raw.index(cbf.START_MARK) + 100] ^= 0x40     # decodes, to wrong pixels
    open(good[0], "wb").write(bytes(raw))
    # A file without Content-MD5 has nothing to check against: it is read.
    plain = open(good[1], "rb").read()
    start = plain.index(b"Content-MD5:")
    open(good[1], "wb").write(plain[:start] + plain[plain.index(b"\n", start) + 1:])
    status, out, err = run(["stats"] + good, capsys)
    assert status == 1 and "frame00.cbf: " in err and "Content-MD5 mismatch" in err
    assert [r[0] for r in csv.reader(io.StringIO(out))][1:] == good[1:]
    status, out, _ = run(["stats", "--no-verify"] + good, capsys)
    assert status == 0 and [r[0] for r in csv.reader(io.StringIO(out))][1:] == good


def test_stats_jobs_agree(folder, capsys):
    _, _, good = folder
    one = run(["stats"] + good, capsys)
    many = run(["stats", "-j", "0"] + good, capsys)
    assert one[0] == many[0] == 0 and one[1] == many[1]


def test_info(folder, capsys):
    _, frames, good = folder
    status, out, _ = run(["info", good[1]], capsys)
    assert status == 0
    first = out.splitlines()[0]
    size = int(cbf.read(good[1]).header["X-Binary-Size"])
    assert first.startswith(good[1] + ": 24 x 40 (rows x columns), unsigned 16-bit integer, %d bytes coded for "
                            "1920 (ratio %.3f)" % (size, 1920 / size))
    assert "  _array_data.header_contents: # frame 1" in out
    assert "  X-Binary-Size-Padding: 4095" in out


@pytest.mark.parametrize("argv, message", [
    ([], "required"),
    (["verify"], "FILE"),
    (["shrink", "a.cbf"], "invalid choice"),
    (["stats", "--jobs", "-1", "a.cbf"], "--jobs"),
])
def test_usage_errors(argv, message, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(argv)
    assert exit_.value.code == 2 and message in capsys.readouterr().err


def test_bad_mask(folder, capsys):
    path, _, good = folder
    np.save(str(path / "bad.npy"), np.zeros((2, 2, 2)))
    status, _, err = run(["stats", "--roi", str(path / "bad.npy")] + good, capsys)
    assert status == 2 and "a mask is a 2-D array" in err
    np.save(str(path / "small.npy"), np.ones((4, 4), bool))
    status, out, err = run(["stats", "--roi", str(path / "small.npy")] + good[:1], capsys)
    assert status == 1 and "the mask's shape (4, 4) is not the frame's (24, 40)" in err


def command(*args):
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    return [sys.executable, "-m", "tavrix.cli"] + list(args), env


def test_progress_bar_only_on_a_terminal(folder):
    _, _, good = folder
    argv, env = command("verify", *good)
    piped = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    assert piped.returncode == 0 and piped.stderr == ""
    master, slave = pty.openpty()
    try:
        tty = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=slave, timeout=60)
        os.close(slave)
        slave = None
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert tty.returncode == 0
    assert b"[##############################] 5/5 files" in shown
    assert tty.stdout.count(b": OK") == 5
