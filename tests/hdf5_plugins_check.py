"""The library's HDF5 filter plugins against the field's own readers and writers.

This process sees the build's plugins through HDF5_PLUGIN_PATH and nothing
else (hdf5plugin is never imported here). The peer, h5py with hdf5plugin,
runs in a child process without the plugin path. Both directions:

- files written by the peer are read here (h5py through the plugins) and by
  h5dump through the plugins, with identical elements;
- files written here through the plugins (and by h5repack through the LZF
  plugin) are read by the peer and by h5dump with identical elements, and
  their raw chunks and recorded filter parameters equal the peer's byte for
  byte.
"""
import json
import os
import shutil
import subprocess
import sys

PLUGINS = os.environ.get("TAVRIX_HDF5_PLUGINS")
if PLUGINS:
    # Read by HDF5 when it starts, so set before h5py is imported.
    os.environ["HDF5_PLUGIN_PATH"] = PLUGINS

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
if not PLUGINS:
    pytest.skip("TAVRIX_HDF5_PLUGINS (the build's plugin folder) not set", allow_module_level=True)

# name: (hdf5plugin's filter as an expression, the filter ID and parameters a writer gives)
FILTERS = {
    "lz4": ("hdf5plugin.LZ4()", 32004, (0,)),
    "lz4-blocks": ("hdf5plugin.LZ4(nbytes=1000)", 32004, (1000,)),
    "bitshuffle-lz4": ("hdf5plugin.Bitshuffle(cname='lz4')", 32008, (0, 2)),
    "bitshuffle-lz4-blocks": ("hdf5plugin.Bitshuffle(nelems=256, cname='lz4')", 32008, (256, 2)),
    "bitshuffle": ("hdf5plugin.Bitshuffle(cname='none')", 32008, (0, 0)),
    "bitshuffle-blocks": ("hdf5plugin.Bitshuffle(nelems=64, cname='none')", 32008, (64, 0)),
    "lzf": ("dict(compression='lzf')", 32000, ()),
}
DTYPES = ["uint8", "uint16", "int32", "float32", "uint64"]
# Frames of 37 x 29 pixels: chunks of 1073 and 3219 elements, not multiples of 8.
SHAPE = (5, 37, 29)
CHUNKINGS = [(1, 37, 29), (3, 37, 29)]

PEER = r"""
import json, sys
import h5py, hdf5plugin, numpy as np
mode, path, work = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if mode == "write":
    with h5py.File(path, "w") as f:
        for name, filt, source, chunks in work:
            f.create_dataset(name, data=np.load(source), chunks=tuple(chunks), **eval(filt))
else:
    out = {}
    with h5py.File(path, "r") as f:
        for name, target in work:
            d = f[name]
            np.save(target, d[()])
            raw = [d.id.read_direct_chunk(c.chunk_offset)[1].hex() for c in
                   (d.id.get_chunk_info(i) for i in range(d.id.get_num_chunks()))]
            out[name] = {"chunks": raw, "filters": {k: list(v or ()) for k, v in d._filters.items()}}
    print(json.dumps(out))
"""


def frames(dtype, seed):
    rng = np.random.default_rng(seed)
    data = rng.poisson(5, SHAPE)
    data[:, 3, :] = 0
    data.reshape(-1)[rng.integers(0, data.size, 30)] += rng.integers(100, 30000, 30)
    if np.dtype(dtype).kind == "f":
        return (data * 0.37).astype(dtype)
    return data.astype(dtype)


def cases():
    seed = 0
    for filt in FILTERS:
        for dtype in DTYPES:
            for chunks in CHUNKINGS:
                seed += 1
                yield "%s_%s_%d" % (filt, dtype, chunks[0]), filt, dtype, chunks, seed


CASES = list(cases())


def peer(mode, path, work):
    env = {k: v for k, v in os.environ.items() if k != "HDF5_PLUGIN_PATH"}
    done = subprocess.run([sys.executable, "-c", PEER, mode, path, json.dumps(work)], env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout) if mode == "read" else None


def h5dump_elements(path, name, dtype, tmp_path):
    out = tmp_path / (name + ".bin")
    done = subprocess.run(["h5dump", "-d", "/" + name, "-b", "LE", "-o", str(out), path],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stdout + done.stderr
    return np.fromfile(out, dtype=np.dtype(dtype).newbyteorder("<"))


needs_h5dump = pytest.mark.skipif(shutil.which("h5dump") is None, reason="h5dump not installed")


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sources")
    paths = {}
    for name, _, dtype, _, seed in CASES:
        paths[name] = str(folder / (name + ".npy"))
        np.save(paths[name], frames(dtype, seed))
    return paths


@pytest.fixture(scope="module")
def peer_file(sources, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("peer") / "peer.h5")
    peer("write", path, [[name, FILTERS[f][0], sources[name], list(chunks)] for name, f, _, chunks, _ in CASES])
    return path


@pytest.fixture(scope="module")
def plugin_file(sources, tmp_path_factory):
    """Every case written here through the plugins; LZF by h5repack, since h5py has LZF built in."""
    folder = tmp_path_factory.mktemp("plugins")
    path, plain = str(folder / "plugins.h5"), str(folder / "plain.h5")
    with h5py.File(path, "w") as f, h5py.File(plain, "w") as p:
        for name, filt, _, chunks, _ in CASES:
            data = np.load(sources[name])
            if filt == "lzf":
                p.create_dataset(name, data=data, chunks=chunks)
            else:
                _, fid, params = FILTERS[filt]
                assert h5py.h5z.filter_avail(fid)
                f.create_dataset(name, data=data, chunks=chunks, compression=fid, compression_opts=params)
    repacked = str(folder / "repacked.h5")
    done = subprocess.run(["h5repack", "-f", "UD=32000,1,1,0", plain, repacked], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    with h5py.File(repacked, "r") as r, h5py.File(path, "a") as f:
        for name in r:
            r.copy(name, f)
    return path


def test_peer_files_read_through_the_plugins(peer_file, sources):
    assert "hdf5plugin" not in sys.modules
    with h5py.File(peer_file, "r") as f:
        for name, *_ in CASES:
            np.testing.assert_array_equal(f[name][()], np.load(sources[name]), err_msg=name)


@needs_h5dump
@pytest.mark.parametrize("filt", list(FILTERS))
def test_h5dump_reads_peer_and_plugin_files_through_the_plugins(peer_file, plugin_file, sources, filt, tmp_path):
    for path in (peer_file, plugin_file):
        for name, f, dtype, _, _ in CASES:
            if f == filt:
                got = h5dump_elements(path, name, dtype, tmp_path)
                np.testing.assert_array_equal(got, np.load(sources[name]).reshape(-1), err_msg=name)


def test_plugin_files_read_by_the_peer_byte_for_byte(plugin_file, peer_file, sources, tmp_path):
    work = [[name, str(tmp_path / (name + ".mine.npy"))] for name, *_ in CASES]
    mine = peer("read", plugin_file, work)
    theirs = peer("read", peer_file, [[name, str(tmp_path / (name + ".peer.npy"))] for name, *_ in CASES])
    for name, filt, *_ in CASES:
        np.testing.assert_array_equal(np.load(tmp_path / (name + ".mine.npy")), np.load(sources[name]),
                                      err_msg=name)
        assert mine[name]["filters"] == theirs[name]["filters"], name
        if filt != "lzf":
            # h5py's own LZF and liblzf's may choose different matches; the
            # elements are what must agree there.
            assert mine[name]["chunks"] == theirs[name]["chunks"], name
