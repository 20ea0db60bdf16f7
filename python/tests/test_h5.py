"""tavrix.h5 against h5py with the standard filter plugins, both ways, and on damaged chunks."""

import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
hdf5plugin = pytest.importorskip("hdf5plugin")

import tavrix.h5 as h5  # noqa: E402

DTYPES = [np.uint8, np.uint16, np.uint32, np.int32, np.float32, np.int64]
# Frames of 37 x 29 = 1073 elements: not a multiple of 8, so bitshuffle
# copies a remainder; chunks of one frame, of several with a cut last
# chunk (7 frames in chunks of 3), and tiles of part of a frame.
STACK = (7, 37, 29)
CHUNKINGS = [(1, 37, 29), (3, 37, 29), (2, 10, 29)]


def frames(dtype, shape=STACK, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.poisson(5, shape)
    data.reshape(-1)[rng.integers(0, data.size, 40)] += rng.integers(100, 30000, 40)
    data[:, 3, :] = 0                                   # a run that LZ4 finds
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return (data * 0.37).astype(dtype)
    if dtype.kind == "i":
        data[:, 5, ::3] = -1                            # flagged pixels
    return data.astype(dtype)


def plugin(name):
    """The h5py options of a filter written by the standard plugins; skipped where a plugin is missing."""
    options = {
        "lz4": lambda: dict(hdf5plugin.LZ4()),
        "lz4-blocks": lambda: dict(hdf5plugin.LZ4(nbytes=1000)),
        "bitshuffle-lz4": lambda: dict(hdf5plugin.Bitshuffle(cname="lz4")),
        "bitshuffle-lz4-blocks": lambda: dict(hdf5plugin.Bitshuffle(nelems=256, cname="lz4")),
        "bitshuffle": lambda: dict(hdf5plugin.Bitshuffle(cname="none")),
        "bitshuffle-blocks": lambda: dict(hdf5plugin.Bitshuffle(nelems=64, cname="none")),
        "lzf": lambda: {"compression": "lzf"},
        "shuffle-lz4": lambda: dict(hdf5plugin.LZ4(), shuffle=True),
        "shuffle-lzf": lambda: {"compression": "lzf", "shuffle": True},
    }[name]()
    fid = options["compression"]
    if isinstance(fid, int) and not h5py.h5z.filter_avail(fid):
        pytest.skip("HDF5 has no plugin for filter %d" % fid)
    return options


def codec_of(name):
    return name.replace("-blocks", "")


def needs_codec(name):
    codec = h5._CODECS.get(name) or next(c for c in h5._SHUFFLED.values() if c.name == name)
    if not codec.available():
        pytest.skip("the library lacks the %s chunk codec" % name)


def filter_record(dset):
    dcpl = dset.id.get_create_plist()
    return [dcpl.get_filter(i)[:3] for i in range(dcpl.get_nfilters())]


# ---- files of the plugins, read by tavrix.h5 --------------------------------

@pytest.mark.parametrize("name", ["lz4", "lz4-blocks", "bitshuffle-lz4", "bitshuffle-lz4-blocks", "bitshuffle",
                                  "bitshuffle-blocks", "lzf", "shuffle-lz4", "shuffle-lzf"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_plugin_files_read_identically(tmp_path, name, dtype):
    needs_codec(codec_of(name))
    data = frames(dtype)
    path = str(tmp_path / "plugin.h5")
    with h5py.File(path, "w") as f:
        for k, chunks in enumerate(CHUNKINGS):
            f.create_dataset("d%d" % k, data=data, chunks=chunks, **plugin(name))
    for k, chunks in enumerate(CHUNKINGS):
        with h5.Reader(path, "/d%d" % k) as reader:
            assert reader.compression == codec_of(name)           # decoded by the library, not h5py
            np.testing.assert_array_equal(reader.read(), data)
            np.testing.assert_array_equal(reader.read(threads=1), data)
            np.testing.assert_array_equal(reader.read(-2), data[-2])
            np.testing.assert_array_equal(reader.read(slice(2, 6)), data[2:6])
            np.testing.assert_array_equal(np.array(list(reader.iter_frames(1, threads=3))), data[1:])


# ---- files of tavrix.h5, read by the plugins -------------------------------

WRITES = [("bitshuffle-lz4", "bitshuffle-lz4", 0), ("bitshuffle-lz4", "bitshuffle-lz4-blocks", 256),
          ("bitshuffle", "bitshuffle", 0), ("bitshuffle", "bitshuffle-blocks", 64),
          ("lz4", "lz4", 0), ("lz4", "lz4-blocks", 1000), ("lzf", "lzf", 0), (None, None, 0)]


@pytest.mark.parametrize("compression, peer, block", WRITES)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.int32, np.float32])
def test_written_files_read_by_the_plugins(tmp_path, compression, peer, block, dtype):
    """Files of tavrix.h5 read by h5py with the plugins; the chunks byte for byte the plugins' own."""
    if compression is not None:
        needs_codec(compression)
    data = frames(dtype)
    path, ref = str(tmp_path / "tavrix.h5"), str(tmp_path / "ref.h5")
    for per_chunk in (1, 3):
        h5.write(path, "/s%d" % per_chunk, data, compression, block_size=block, frames_per_chunk=per_chunk,
                 mode="a")
    h5.write(path, "/grown", iter(data), compression, block_size=block, frames_per_chunk=3, mode="a")
    h5.write(path, "/frame", data[0], compression, block_size=block, mode="a")
    with h5py.File(ref, "w") as f:
        f.create_dataset("s1", data=data, chunks=(1,) + data.shape[1:], **(plugin(peer) if peer else {}))
    with h5py.File(path, "r") as f, h5py.File(ref, "r") as r:
        for name in ("s1", "s3", "grown"):
            np.testing.assert_array_equal(f[name][()], data)
        np.testing.assert_array_equal(f["frame"][()], data[0])
        assert f["grown"].maxshape == (None,) + data.shape[1:]
        # The filter as the plugins record it (the LZF filter records the chunk's size), and
        # the very chunks they write.
        assert filter_record(f["s1"]) == filter_record(r["s1"])
        for k in range(len(data)):
            assert f["s1"].id.read_direct_chunk((k, 0, 0)) == r["s1"].id.read_direct_chunk((k, 0, 0))
    np.testing.assert_array_equal(h5.read(path, "/s3"), data)


def test_incompressible_lzf_chunks_are_stored_as_the_filter_stores_them(tmp_path):
    """A chunk LZF cannot shrink is kept as it is, the filter marked as skipped, as h5py's filter does."""
    data = np.random.default_rng(4).integers(0, 2 ** 32, (2, 30, 20), dtype=np.uint32)
    path, ref = str(tmp_path / "tavrix.h5"), str(tmp_path / "ref.h5")
    h5.write(path, "/x", data, "lzf")
    with h5py.File(ref, "w") as f:
        f.create_dataset("x", data=data, chunks=(1, 30, 20), compression="lzf")
    with h5py.File(path, "r") as f, h5py.File(ref, "r") as r:
        for k in range(2):
            ours = f["x"].id.read_direct_chunk((k, 0, 0))
            assert ours == r["x"].id.read_direct_chunk((k, 0, 0)) and ours[0] == 1
        np.testing.assert_array_equal(f["x"][()], data)
    np.testing.assert_array_equal(h5.read(path, "/x"), data)


def test_nexus_layout(tmp_path):
    path = str(tmp_path / "nx.h5")
    data = frames(np.uint16, (2, 8, 9))
    h5.write(path, None, data, None)
    with h5py.File(path, "r") as f:
        assert f.attrs["default"] == "entry"
        assert dict(f["entry"].attrs) == {"NX_class": "NXentry", "default": "data"}
        assert dict(f["entry/data"].attrs) == {"NX_class": "NXdata", "signal": "data"}
        assert f["entry/data/data"].chunks == (1, 8, 9)
    np.testing.assert_array_equal(h5.read(path), data)


@pytest.mark.parametrize("compression, record", [("bitshuffle-lz4", "FILTER_ID 32008 PARAMS { 0 3 2 0 2 }"),
                                                 ("bitshuffle", "FILTER_ID 32008 PARAMS { 0 3 2 0 0 }"),
                                                 ("lz4", "FILTER_ID 32004 PARAMS { 0 }"),
                                                 ("lzf", "FILTER_ID 32000 PARAMS { 4 261 640 }")])
def test_h5dump_reads_a_written_file(tmp_path, compression, record):
    """h5dump, with nothing but HDF5's own plugin path, prints the pixels written."""
    if shutil.which("h5dump") is None:
        pytest.skip("h5dump not installed")
    needs_codec(compression)
    data = frames(np.uint16, (2, 16, 20))
    path = str(tmp_path / "small.h5")
    h5.write(path, None, data, compression)
    with h5py.File(path, "r") as f:
        assert f[h5.DEFAULT_DATASET].id.get_chunk_info(1).filter_mask == 0        # the filter did run
    env = {k: v for k, v in os.environ.items() if k != "HDF5_PLUGIN_PATH"}
    out = subprocess.run(["h5dump", "-d", h5.DEFAULT_DATASET, path], capture_output=True, text=True,
                         check=True, env=env).stdout
    body = out[out.index("DATA {") + 6:]
    body = re.sub(r"\([\d,]+\):", "", body[:body.index("}")])          # drop the "(i,j,k):" prefixes
    np.testing.assert_array_equal(np.array([int(v) for v in re.split(r"[\s,]+", body.strip())]),
                                  data.reshape(-1))
    header = subprocess.run(["h5dump", "-p", "-H", path], capture_output=True, text=True, check=True,
                            env=env).stdout
    recorded = [line.strip() for line in header.splitlines() if "FILTER_ID" in line or "PARAMS" in line]
    assert record in " ".join(recorded)


# ---- what the library leaves to h5py ---------------------------------------

def test_fallbacks_through_h5py(tmp_path):
    """Other filters and pipelines, unwritten chunks and skipped filters read as h5py reads them."""
    data = frames(np.uint32)
    path = str(tmp_path / "other.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("gzip", data=data, chunks=(2, 37, 29), compression="gzip")
        f.create_dataset("shuffle-gzip", data=data, chunks=(1, 37, 29), shuffle=True, compression="gzip")
        f.create_dataset("lzf-fletcher32", data=data, chunks=(1, 37, 29), compression="lzf", fletcher32=True)
        f.create_dataset("contiguous", data=data)
        sparse = f.create_dataset("sparse", shape=data.shape, dtype=data.dtype, chunks=(1, 37, 29),
                                  compression="lzf", fillvalue=7)
        sparse[2] = data[2]                                      # the other chunks never written
        skipped = f.create_dataset("skipped", data=data, chunks=(1, 37, 29), compression="lzf")
        skipped.id.write_direct_chunk((4, 0, 0), data[4].tobytes(), 1)   # stored as it is
    with h5py.File(path, "r") as f:
        for name in ("gzip", "shuffle-gzip", "lzf-fletcher32", "contiguous", "sparse", "skipped"):
            expected = f[name][()]
            with h5.Reader(path, name) as reader:
                assert reader.compression == ("lzf" if name in ("sparse", "skipped") else "h5py")
                np.testing.assert_array_equal(reader.read(), expected)
                np.testing.assert_array_equal(np.array(list(reader)), expected)
                np.testing.assert_array_equal(reader.read(4, threads=1), expected[4])


def test_indexing_and_dataset_choice(tmp_path):
    data = frames(np.int32, (5, 6, 7))
    path = str(tmp_path / "pick.h5")
    with h5py.File(path, "w") as f:
        f["notes"] = np.arange(3)
        f.create_dataset("flat", data=data[0], chunks=(3, 7), compression="lzf")
        f.create_dataset("group/stack", data=data, chunks=(2, 6, 7), compression="lzf")
    with h5.Reader(path) as reader:                          # no /entry/data/data: the first 3-D dataset
        assert reader.dataset == "/group/stack"
        assert len(reader) == 5
        np.testing.assert_array_equal(reader.read(np.int64(3)), data[3])
        np.testing.assert_array_equal(reader.read(slice(4, 1)), data[4:1])
        for bad, error in ((5, IndexError), (-6, IndexError), (slice(0, 4, 2), ValueError), ("1", TypeError)):
            with pytest.raises(error):
                reader.read(bad)
        out = np.full((3, 6, 7), -5, np.int32)
        assert reader.read(slice(1, 4), out=out) is out
        np.testing.assert_array_equal(out, data[1:4])
        np.testing.assert_array_equal(reader.read(0, out=out[2]), data[0])
        for bad, error in ((np.empty((3, 6, 7), np.uint32), TypeError), (np.empty((3, 7, 6), np.int32), ValueError),
                           (np.empty((3, 6, 14), np.int32)[:, :, ::2], ValueError)):
            with pytest.raises(error):
                reader.read(slice(1, 4), out=bad)
    np.testing.assert_array_equal(h5.read(path, "flat"), data[0])
    assert [f.shape for f in h5.iter_frames(path, "flat")] == [(6, 7)]
    with pytest.raises(ValueError, match="not a dataset"):
        h5.Reader(path, "group")


# ---- damaged chunks ---------------------------------------------------------

def _damaged(coded, how):
    raw = bytearray(coded)
    if how == "cut":
        return bytes(raw[:len(raw) // 2])
    if how == "longer":
        return bytes(raw) + b"\0" * 16
    if how == "size-larger":                      # the header's decoded size, big-endian at the start
        raw[7] ^= 0x04
        return bytes(raw)
    if how == "size-smaller":
        raw[6] ^= 0x01
        return bytes(raw)
    if how == "block-length":                     # the first block's compressed length
        raw[12] ^= 0x40
        return bytes(raw)
    raise AssertionError(how)


# (HDF5 itself refuses an empty chunk, and keeps no size of an unfiltered one.)
CASES = {"bitshuffle-lz4": ["cut", "longer", "size-larger", "size-smaller", "block-length"],
         "lz4": ["cut", "size-larger", "size-smaller", "block-length"],
         "lzf": ["cut", "longer"],
         "bitshuffle": ["cut", "longer"]}


@pytest.mark.parametrize("compression", list(CASES))
def test_damaged_chunks_raise(tmp_path, compression):
    needs_codec(compression)
    data = frames(np.uint32, (3, 40, 50))
    path = str(tmp_path / "good.h5")
    h5.write(path, None, data, compression)
    with h5py.File(path, "r") as f:
        _, coded = f[h5.DEFAULT_DATASET].id.read_direct_chunk((1, 0, 0))
    for how in CASES[compression]:
        bad = str(tmp_path / ("bad-%s.h5" % how))
        shutil.copy(path, bad)
        with h5py.File(bad, "r+") as f:
            f[h5.DEFAULT_DATASET].id.write_direct_chunk((1, 0, 0), _damaged(coded, how), 0)
        for threads in (1, 2):
            with pytest.raises(h5.ChunkError) as caught:
                h5.read(bad, threads=threads)
            assert caught.value.chunk == (1, 0, 0), how
            assert bad in str(caught.value) and h5.DEFAULT_DATASET in str(caught.value), how
        np.testing.assert_array_equal(h5.read(bad, index=2), data[2])     # the other chunks still read
        with pytest.raises(h5.ChunkError):
            list(h5.iter_frames(bad))


def test_flipped_bytes_never_crash(tmp_path):
    """Random flips give an error or a frame (LZ4 carries no checksum), never a crash or a short frame."""
    needs_codec("bitshuffle-lz4")
    data = frames(np.uint16, (1, 64, 64))
    path = str(tmp_path / "flip.h5")
    h5.write(path, None, data, "bitshuffle-lz4")
    with h5py.File(path, "r") as f:
        _, coded = f[h5.DEFAULT_DATASET].id.read_direct_chunk((0, 0, 0))
    rng = np.random.default_rng(3)
    with h5py.File(path, "r+") as f:
        for _ in range(200):
            raw = bytearray(coded)
            for at in rng.integers(0, len(raw), 3):
                raw[at] ^= 1 << int(rng.integers(8))
            f[h5.DEFAULT_DATASET].id.write_direct_chunk((0, 0, 0), bytes(raw), 0)
            f.flush()
            try:
                frame = h5.read(path, index=0, threads=1)
            except h5.ChunkError:
                continue
            assert frame.shape == (64, 64)


# ---- the package without h5py -----------------------------------------------

def test_package_imports_without_h5py():
    code = ("import sys; sys.modules['h5py'] = None\n"
            "import tavrix, tavrix.h5\n"
            "try:\n    tavrix.h5.read('x.h5')\nexcept ImportError as e:\n    print('ImportError', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                         check=True).stdout
    assert out.startswith("ImportError tavrix.h5 needs h5py")


def test_forked_child_reads_on_threads(tmp_path):
    """A child forked after the parent read on threads gets pools of its own, not its parent's dead threads."""
    if not hasattr(os, "fork"):
        pytest.skip("no fork")
    data = frames(np.uint16, (4, 16, 20))
    path = str(tmp_path / "fork.h5")
    h5.write(path, None, data, "lzf")
    np.testing.assert_array_equal(h5.read(path, threads=2), data)
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(1) as pool:
        result = pool.apply_async(h5.read, (path,), {"threads": 2})
        np.testing.assert_array_equal(result.get(timeout=60), data)


# ---- writing into existing files, and failures ----------------------------------

def test_existing_files_keep_their_other_datasets(tmp_path):
    path = str(tmp_path / "keep.h5")
    first, second = frames(np.uint16, (2, 8, 9)), frames(np.uint16, (3, 8, 9), seed=1)
    h5.write(path, None, first)
    h5.write(path, "/scan/frames", second, "lz4")
    for name, overwrite, error in (("/scan/frames", False, "exists already"), ("/scan", True, "not a dataset")):
        with pytest.raises(ValueError, match=error):
            h5.write(path, name, first, overwrite=overwrite)
    np.testing.assert_array_equal(h5.read(path), first)
    np.testing.assert_array_equal(h5.read(path, "/scan/frames"), second)
    h5.write(path, "/scan/frames", iter(first), overwrite=True)
    np.testing.assert_array_equal(h5.read(path, "/scan/frames"), first)
    np.testing.assert_array_equal(h5.read(path), first)
    # "w" makes a new file in place of the old one, which keeps its permissions.
    os.chmod(path, 0o600)
    h5.write(path, "/only", second, mode="w")
    with h5py.File(path, "r") as f:
        assert list(f) == ["only"]
    assert os.stat(path).st_mode & 0o777 == 0o600


def test_a_failed_write_leaves_no_file(tmp_path):
    """Frames that fail half way: no new file, nor a temporary one, is left; an old one is kept."""
    def broken():
        yield np.zeros((8, 9), np.uint16)
        yield np.zeros((8, 10), np.uint16)
    path = str(tmp_path / "new.h5")
    with pytest.raises(ValueError, match="frame 1"):
        h5.write(path, None, broken())
    assert os.listdir(str(tmp_path)) == []
    h5.write(path, None, frames(np.uint16, (2, 8, 9)))
    before = open(path, "rb").read()
    with pytest.raises(ValueError, match="frame 1"):
        h5.write(path, None, broken(), mode="w")
    assert os.listdir(str(tmp_path)) == ["new.h5"] and open(path, "rb").read() == before
    for bad in (str(tmp_path / "none" / "x.h5"), str(tmp_path)):
        with pytest.raises(OSError if bad.endswith(".h5") else ValueError, match=re.escape(bad)):
            h5.write(bad, None, frames(np.uint16, (1, 8, 9)))


FULL_DISK = """
import errno, os, sys
import numpy as np
import tavrix.h5 as h5
folder = sys.argv[1]
small = np.arange(60, dtype=np.uint16).reshape(1, 6, 10)
h5.write(os.path.join(folder, "old.h5"), None, small)
big = np.random.default_rng(0).integers(0, 2 ** 31, (10, 100, 100), dtype=np.int32)   # 400 kB, not compressible
for name, dataset, mode in (("new.h5", None, "a"), ("old.h5", "/big", "a"), ("old.h5", None, "w")):
    try:
        h5.write(os.path.join(folder, name), dataset, big, None, mode=mode)
    except OSError as exc:
        assert exc.errno == errno.ENOSPC and exc.filename == os.path.join(folder, name), exc
    else:
        raise AssertionError("no failure")
    assert (h5.read(os.path.join(folder, "old.h5")) == small).all()
print("done")
"""


def test_a_full_disk_is_an_error_not_a_crash(tmp_path):
    """On a full file system: ENOSPC raised, the process goes on, no partial file, the old file as it was."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small file system needs root")
    folder = tmp_path / "small"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=300k", "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs was refused")
    try:
        run = subprocess.run([sys.executable, "-c", FULL_DISK, str(folder)], capture_output=True, text=True,
                             env=dict(os.environ), timeout=300)
        assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr
        assert os.listdir(str(folder)) == ["old.h5"]
    finally:
        subprocess.run(["umount", str(folder)], check=True)
