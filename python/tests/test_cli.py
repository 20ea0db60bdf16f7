"""tavrix-cbf on a folder of generated files: output, CSV columns, exit statuses, progress bar."""

import csv
import io
import os
import pty
import re
import stat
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


def test_empty_missing_and_unverifiable_inputs(folder, capsys):
    path, _, good = folder
    (path / "empty").mkdir()
    for command in ("verify", "stats", "info"):
        status, out, err = run([command, str(path / "empty")], capsys)
        assert (status, out) == (1, "") and "no CBF files in %s" % (path / "empty") in err, command
    status, out, err = run(["verify", str(path / "gone.cbf")], capsys)
    assert status == 1 and "DAMAGED" not in out + err and "gone.cbf: no such file" in err
    bare = str(path / "bare.cbf")
    open(bare, "wb").write(re.sub(rb"Content-MD5: [^\r]*\r\n", b"", open(good[0], "rb").read()))
    status, out, _ = run(["verify", bare], capsys)
    assert status == 0 and out == "%s: no Content-MD5, pixels decoded but not verified (24 x 40 int32)\n" % bare
    assert run(["stats", bare], capsys)[0] == 0
    status, out, _ = run(["verify", "--require-md5", bare], capsys)
    assert status == 1 and "DAMAGED: no Content-MD5" in out


def test_info_reports_a_cut_file(folder, capsys):
    path, _, good = folder
    raw = open(good[0], "rb").read()
    cut = path / "cut.cbf"
    cut.write_bytes(raw[:raw.index(cbf.START_MARK) + 50])
    status, out, err = run(["info", str(cut)], capsys)
    assert status == 1 and out == "" and "cut.cbf: file cut short" in err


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


def test_stats_centroid_is_exact_in_double_precision(tmp_path, capsys):
    """The centroid once came from float32 moments: wrong from the seventh digit on bright frames."""
    data = np.random.default_rng(3).integers(0, 4 << 30, (24, 40)).astype(np.uint32)
    data[0, 0] = 0xFFFFFFFF
    path = str(tmp_path / "bright.cbf")
    cbf.write(path, data)
    status, out, _ = run(["stats", path], capsys)
    assert status == 0
    row = list(csv.reader(io.StringIO(out)))[1]
    y, x = np.indices(data.shape)
    total = int(data.sum(dtype=np.uint64))
    assert float(row[6]) == int((x * data.astype(np.int64)).sum()) / total
    assert float(row[7]) == int((y * data.astype(np.int64)).sum()) / total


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
    status, out, err = run(["stats", "--roi", str(path / "small.npy")] + good, capsys)
    # Said once, before any work: no file is blamed for the mask.
    assert (status, out) == (1, "") and err.count("the mask's shape (4, 4) is not the frames' shape (24, 40)") == 1
    assert "could not be read" not in err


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


# ---- HDF5 stacks ------------------------------------------------------------

@pytest.fixture
def stack(tmp_path):
    """Three CBF files converted into one HDF5 stack, and a copy of it with frame 1 damaged."""
    h5py = pytest.importorskip("h5py")
    import tavrix.h5 as h5
    source = tmp_path / "good"
    source.mkdir()
    rng = np.random.default_rng(11)
    frames = []
    for k in range(3):
        frames.append(rng.poisson(20, (24, 40)).astype(np.int32))
        frames[-1][5, ::4] = -1
        cbf.write(str(source / ("scan_%03d.cbf" % (k + 1))), frames[-1], convention="SYNTHETIC_1.0",
                  header_contents="# Detector: made-up 24x40\r\n# Exposure_time %.1f s" % (0.1 * k))
    target = str(tmp_path / "stack.h5")
    assert cli.main(["convert", str(source), target, "--compression", "lzf", "--jobs", "2"]) == 0
    with h5py.File(target, "r") as f:
        raw = f[h5.DEFAULT_DATASET].id.read_direct_chunk((1, 0, 0))[1]
    damaged = str(tmp_path / "damaged.h5")
    with open(target, "rb") as src, open(damaged, "wb") as dst:
        dst.write(src.read())
    with h5py.File(damaged, "r+") as f:
        f[h5.DEFAULT_DATASET].id.write_direct_chunk((1, 0, 0), raw[:len(raw) // 2], 0)
    return target, damaged, frames, source


def test_convert_round_trip(stack, tmp_path, capsys):
    """CBF files -> HDF5 stack -> CBF files gives back the names, pixels and header texts."""
    target, _, frames, source = stack
    status = cli.main(["convert", target, str(tmp_path / "back")])
    assert status == 0
    names = sorted(os.listdir(str(source)))
    assert sorted(os.listdir(str(tmp_path / "back"))) == names
    for name in names:
        a, b = cbf.read(str(source / name)), cbf.read(str(tmp_path / "back" / name))
        np.testing.assert_array_equal(a.data, b.data)
        assert a.data.dtype == b.data.dtype and a.header == b.header
    # A stack without file names: its frames numbered from 0, as `integrate` numbers their curves.
    import tavrix.h5 as h5
    plain = str(tmp_path / "plain.h5")
    h5.write(plain, None, frames[:2], "lzf")
    assert cli.main(["convert", plain, str(tmp_path / "plain")]) == 0
    assert sorted(os.listdir(str(tmp_path / "plain"))) == ["plain_00000.cbf", "plain_00001.cbf"]


def test_convert_refuses(folder, tmp_path, capsys):
    path, frames, good = folder
    status, _, err = run(["convert", str(path), str(tmp_path / "mixed.h5"), "--compression", "lzf"], capsys)
    assert status == 1 and "frame 1 is uint16" in err              # frames of several types
    status, _, err = run(["convert", str(tmp_path / "none"), str(tmp_path / "x.h5")], capsys)
    assert status == 1


def test_hdf5_items(stack, capsys):
    """verify and stats take one row per frame of a stack; a damaged chunk fails that frame only."""
    target, damaged, frames, _ = stack
    status, out, _ = run(["verify", damaged, target + "::/entry/data/data"], capsys)
    assert status == 1
    lines = out.splitlines()
    assert lines[0] == "%s::/entry/data/data[0]: OK (24 x 40 int32)" % damaged
    assert lines[1].startswith("%s::/entry/data/data[1]: DAMAGED: chunk at (1, 0, 0): " % damaged)
    assert len(lines) == 6 and all(": OK (24 x 40 int32)" in line for line in lines[3:])
    for jobs in ("1", "2"):
        status, out, _ = run(["stats", target, "--jobs", jobs], capsys)
        rows = list(csv.reader(io.StringIO(out)))[1:]
        assert status == 0 and [r[0] for r in rows] == ["%s::/entry/data/data[%d]" % (target, k) for k in range(3)]
        for row, frame in zip(rows, frames):
            assert int(row[3]) == int(np.maximum(frame, 0).sum())
    status, out, _ = run(["info", target], capsys)
    assert status == 0
    assert out.startswith("%s::/entry/data/data: 3 x 24 x 40, int32, chunks (1, 24, 40), decoded by the library "
                          "(lzf)" % target)
    assert "filter 32000" in out and "  frame 2: " in out
    status, _, err = run(["info", target + "::/nothing"], capsys)
    assert status == 1 and "/nothing" in err


def test_hdf5_frame_names_read_back(stack, capsys):
    """The names verify and stats print are inputs of every command; a frame outside the stack fails alone."""
    target, damaged, frames, _ = stack
    names = ["%s::/entry/data/data[2]" % target, "%s::[0]" % target]
    status, out, _ = run(["stats", "--no-verify"] + names, capsys)
    rows = list(csv.reader(io.StringIO(out)))[1:]
    assert status == 0 and [r[0] for r in rows] == [names[0], "%s::/entry/data/data[0]" % target]
    assert [int(r[3]) for r in rows] == [int(np.maximum(frames[k], 0).sum()) for k in (2, 0)]
    status, out, _ = run(["verify", names[0], "%s::/entry/data/data[3]" % target], capsys)
    lines = out.splitlines()
    assert status == 1 and lines[0] == names[0] + ": OK (24 x 40 int32)"
    assert lines[1].startswith("%s::/entry/data/data[3]: DAMAGED: " % target) and "outside the 3 frames" in lines[1]
    status, out, _ = run(["info", names[0]], capsys)
    assert status == 0 and out.startswith(target + "::/entry/data/data: 3 x 24 x 40")


def test_convert_into_an_existing_file(stack, tmp_path, capsys):
    """An HDF5 file converted into keeps its other datasets; the stack's own name is refused, the file kept."""
    h5py = pytest.importorskip("h5py")
    import tavrix.h5 as h5
    target, _, frames, source = stack
    other = str(tmp_path / "other.h5")
    h5.write(other, "/calibration/dark", frames[0])
    assert run(["convert", str(source), other], capsys)[0] == 0
    np.testing.assert_array_equal(h5.read(other), np.array(frames))
    np.testing.assert_array_equal(h5.read(other, "/calibration/dark"), frames[0])
    before = open(other, "rb").read()
    status, _, err = run(["convert", str(source), other], capsys)
    assert status == 1 and "holds /entry/data/data already" in err and open(other, "rb").read() == before
    status, _, _ = run(["convert", target + "::/entry/data/data[1]", str(tmp_path / "one")], capsys)
    assert status == 0 and os.listdir(str(tmp_path / "one")) == ["scan_002.cbf"]
    np.testing.assert_array_equal(cbf.read(str(tmp_path / "one" / "scan_002.cbf")).data, frames[1])


# ---- integrate and show ---------------------------------------------------------

RING_HEADER = """# Detector: Nimbus 300K, S/N 00-0000
# Pixel_size 172e-6 m x 172e-6 m
# Exposure_time 0.1 s
# Wavelength 1.0 A
# Detector_distance 3.0 m
# Beam_xy (140.3, 110.8) pixels
"""
RING_RADII = (30.0, 36.0, 42.0)


@pytest.fixture
def rings(tmp_path):
    """Frames of spheres of known radii (Poisson counts, a flagged gap), one cut short, a PONI file, a mask."""
    tavrix = pytest.importorskip("tavrix")
    if tavrix._lib.KV_CreateIntegrationPlan is None:
        pytest.skip("the library has no radial integration")
    from tavrix.integrate import geometry_from_parameters
    shape = (128, 150)
    geometry = geometry_from_parameters(cbf.header_parameters(RING_HEADER))
    integrator = tavrix.Integrator(shape=shape, bins=8, **geometry)
    q, _ = integrator.positions()
    rng = np.random.default_rng(11)
    folder = tmp_path / "run"
    folder.mkdir()
    for k, radius in enumerate(RING_RADII):
        x = q * radius
        counts = rng.poisson(5e4 * (3 * (np.sin(x) - x * np.cos(x)) / x ** 3) ** 2 * integrator.normalisation() + 3)
        frame = counts.astype(np.int32)
        frame[:, 100:102] = -1
        cbf.write(str(folder / ("ring_%02d.cbf" % k)), frame, header_contents=RING_HEADER)
    raw = open(str(folder / "ring_01.cbf"), "rb").read()
    (folder / "ring_09.cbf").write_bytes(raw[:len(raw) // 2])
    poni = tmp_path / "geometry.poni"
    poni.write_text("poni_version: 2\nDetector: Detector\nDetector_config: {\"pixel1\": 0.000172, \"pixel2\": "
                    "0.000172}\nDistance: %r\nPoni1: %r\nPoni2: %r\nRot1: 0\nRot2: 0\nRot3: 0\nWavelength: 1e-10\n"
                    % (geometry["distance"], geometry["poni1"], geometry["poni2"]))
    mask = np.zeros(shape, bool)
    mask[60:80, 60:70] = True
    np.save(str(tmp_path / "mask.npy"), mask)
    return tmp_path, folder, mask


@pytest.mark.parametrize("geometry", ["poni", "header"])
def test_integrate_folder(rings, capsys, geometry):
    import json
    import tavrix
    tmp_path, folder, mask = rings
    argv = ["integrate", str(folder), "-o", str(tmp_path / "curves"), "--bins", "150", "--mask",
            str(tmp_path / "mask.npy"), "--analyse", "--jobs", "2"]
    if geometry == "poni":
        argv += ["--poni", str(tmp_path / "geometry.poni")]
    status, out, err = run(argv, capsys)
    assert status == 1 and "ring_09.cbf: file cut short" in err
    records = [json.loads(line) for line in out.splitlines()]
    assert [os.path.basename(r["file"]) for r in records] == ["ring_00.cbf", "ring_01.cbf", "ring_02.cbf",
                                                              "ring_09.cbf"]
    assert "error" in records[3] and "curve" not in records[3]
    for record, radius in zip(records, RING_RADII):
        assert record["results"]["RG"]["value"] == pytest.approx(np.sqrt(0.6) * radius, rel=0.02)
    # One layout with tavrix-sas --json on the same curve: units, windows, results and flags alike.
    from support import tool
    line = subprocess.run([tool("tavrix-sas"), records[0]["curve"], "--json"], capture_output=True,
                          text=True).stdout
    by_tool = json.loads(line)
    assert set(by_tool) - set(records[0]) == {"read"} and set(records[0]) - set(by_tool) == {"file"}
    for key in ("lengthUnit", "qUnit", "flagBits", "flags"):
        assert records[0][key] == by_tool[key], key
    # The tool reads the curve back from its text: numbers alike to a float's last digits.
    pairs = [(records[0][k], by_tool[k]) for k in ("guinier", "porod")]
    pairs += [(records[0]["results"][name], entry) for name, entry in by_tool["results"].items()]
    for mine, tools in pairs:
        assert mine == pytest.approx(tools, rel=1e-6)
    assert records[0]["lengthUnit"] == "A" and records[0]["qUnit"] == "1/A"
    assert sorted(os.listdir(str(tmp_path / "curves"))) == ["ring_00.dat", "ring_01.dat", "ring_02.dat"]
    # Each file holds the curve the Integrator gives the frame.
    image = cbf.read(str(folder / "ring_01.cbf"))
    direct = tavrix.Integrator(parameters=image.parameters, shape=image.data.shape, bins=150, mask=mask)
    q, intensity, sigma = direct.integrate1d(image).points()
    back = tavrix.read_curve(records[1]["curve"])
    for read, exact in zip(back, (q, intensity, sigma)):
        np.testing.assert_allclose(read, exact, rtol=1e-7)


def test_integrate_refuses(rings, tmp_path, capsys):
    _, folder, _ = rings
    bare = tmp_path / "bare.cbf"
    cbf.write(str(bare), np.ones((128, 150), np.int32), header_contents="# Exposure_time 0.1 s")
    status, out, err = run(["integrate", str(bare), "-o", str(tmp_path / "out")], capsys)
    assert status == 1 and "no Pixel_size line" in err and "--poni" in err and out == ""
    np.save(str(tmp_path / "wrong.npy"), np.zeros((10, 10), bool))
    status, out, err = run(["integrate", str(folder), "-o", str(tmp_path / "out"), "--mask",
                            str(tmp_path / "wrong.npy")], capsys)
    assert (status, out) == (1, "") and "the mask's shape (10, 10) is not the frames' shape (128, 150)" in err
    assert "could not be read" not in err
    for extra, message in ((["--unit", "2th_deg", "--analyse"], "over q"), (["--bins", "0"], "--bins"),
                           (["--poni", str(tmp_path / "none.poni")], "no such file")):
        with pytest.raises(SystemExit) as stop:
            cli.main(["integrate", str(folder), "-o", str(tmp_path / "out")] + extra)
        assert stop.value.code == 2 and message in capsys.readouterr().err


def test_show(rings, capsys):
    import matplotlib.image
    tmp_path, folder, _ = rings
    png = str(tmp_path / "frame.png")
    status, _, _ = run(["show", str(folder / "ring_00.cbf"), "-o", png, "--mask", str(tmp_path / "mask.npy")],
                       capsys)
    assert status == 0
    picture = matplotlib.image.imread(png)
    assert picture.ndim == 3 and picture.shape[0] > 200
    red = (picture[..., 0] > 0.9) & (picture[..., 1] < 0.5) & (picture[..., 2] < 0.5)
    assert red.sum() > 100                                   # the mask and the beam centre's cross
    status, _, err = run(["show", str(folder / "ring_09.cbf"), "-o", png], capsys)
    assert status == 1 and "cut short" in err


def test_show_hdf5_frames(rings, capsys):
    """show takes an HDF5 file (its first frame) and FILE::/dataset[k]; the picture is the CBF file's."""
    import matplotlib.image
    pytest.importorskip("h5py")
    tmp_path, folder, _ = rings
    (folder / "ring_09.cbf").unlink()
    target = str(tmp_path / "rings.h5")
    assert cli.main(["convert", str(folder), target, "--compression", "lzf"]) == 0
    pictures = []
    names = (str(folder / "ring_00.cbf"), target, str(folder / "ring_02.cbf"), target + "::/entry/data/data[2]")
    for name in names:
        png = str(tmp_path / ("%d.png" % len(pictures)))
        assert run(["show", name, "-o", png, "--poni", str(tmp_path / "geometry.poni")], capsys)[0] == 0
        pictures.append(matplotlib.image.imread(png)[40:])        # below the title, which names the source
    for a, b in (pictures[:2], pictures[2:]):
        assert a.shape == b.shape and np.abs(a - b).max() < 0.02
    assert np.abs(pictures[0] - pictures[2]).max() > 0.1
    status, _, err = run(["show", target + "::/entry/data/data[3]", "-o", png], capsys)
    assert status == 1 and "outside the 3 frames" in err


def test_show_draws_zeros_unlike_flags_and_writes_into_a_device(tmp_path, capsys):
    import matplotlib.colors
    import matplotlib.image
    import matplotlib.pyplot as plt
    frame = np.full((60, 60), 100, np.int32)
    frame[:, :20] = 0
    frame[:, 40:] = -1
    cbf.write(str(tmp_path / "f.cbf"), frame)
    png = str(tmp_path / "f.png")
    assert run(["show", str(tmp_path / "f.cbf"), "-o", png], capsys)[0] == 0
    picture = matplotlib.image.imread(png)[..., :3]
    row = picture[picture.shape[0] // 2]

    def pixels(colour):
        return int(np.count_nonzero(np.abs(row - matplotlib.colors.to_rgb(colour)).max(axis=1) < 0.02))
    # A third of the frame's width each: zeros in the scale's lowest colour, flags in theirs.
    width = pixels(plt.get_cmap("viridis")(0.0)) + pixels(cli._FLAG_COLOUR) + pixels(plt.get_cmap("viridis")(1.0))
    assert pixels(plt.get_cmap("viridis")(0.0)) > width / 4 and pixels(cli._FLAG_COLOUR) > width / 4
    try:
        os.mknod(str(tmp_path / "full"), 0o600 | stat.S_IFCHR, os.makedev(1, 7))
    except OSError as exc:
        pytest.skip("cannot make a device here: %s" % exc)
    status, _, err = run(["show", str(tmp_path / "f.cbf"), "-o", str(tmp_path / "full")], capsys)
    assert status == 1 and "No space left on device" in err
    assert stat.S_ISCHR(os.stat(str(tmp_path / "full")).st_mode)


def test_colour_bar_labels_span_the_scale():
    for low, top in ((3, 20000), (1, 10), (1, 1e7), (250, 2500)):   # show spans a decade at least
        ticks = cli._colour_bar_ticks(low, top)
        assert len(ticks) >= 3 and ticks == sorted(ticks), (low, top)
        assert ticks[0] <= 10 * low and ticks[-1] >= top / 10, (low, top)


def test_integrate_hdf5_stack(rings, capsys):
    """Frames of an HDF5 stack integrate as the CBF files they came from; a stack has no header geometry."""
    pytest.importorskip("h5py")
    tmp_path, folder, _ = rings
    (folder / "ring_09.cbf").unlink()
    target = str(tmp_path / "rings.h5")
    assert cli.main(["convert", str(folder), target, "--compression", "lzf"]) == 0
    poni = ["--poni", str(tmp_path / "geometry.poni")]
    for source, out in ((str(folder), "from_cbf"), (target, "from_h5"), (target + "::/entry/data/data[1]", "one")):
        assert run(["integrate", source, "-o", str(tmp_path / out), "--bins", "90"] + poni, capsys)[0] == 0
    names = sorted(os.listdir(str(tmp_path / "from_h5")))
    assert names == ["rings_00000.dat", "rings_00001.dat", "rings_00002.dat"]
    for k, name in enumerate(names):
        assert open(str(tmp_path / "from_h5" / name)).read() == \
            open(str(tmp_path / "from_cbf" / ("ring_%02d.dat" % k))).read()
    assert os.listdir(str(tmp_path / "one")) == ["rings_00001.dat"]         # a frame's name, printed, as input
    assert open(str(tmp_path / "one" / "rings_00001.dat")).read() == open(str(tmp_path / "from_h5" / names[1])).read()
    status, _, err = run(["integrate", target, "-o", str(tmp_path / "none")], capsys)
    assert status == 1 and "give --poni" in err
