"""CBF frames as a dask array: laziness, reductions, map_blocks, and a distributed cluster."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tavrix
import tavrix.cbf as cbf

dask = pytest.importorskip("dask")
import tavrix.dask  # noqa: E402

REGIONS = [np.arange(0, 200), np.arange(500, 900, 7), np.array([1535])]


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stack")
    rng = np.random.default_rng(5)
    paths, data = [], []
    for k in range(16):
        frame = rng.poisson(10 + k, (32, 48)).astype(np.uint32)
        frame[k, k] = 5000
        path = str(folder / ("s%02d.cbf" % k))
        cbf.write(path, frame)
        paths.append(path)
        data.append(frame)
    return paths, np.stack(data)


def block_roi_means(block):
    return tavrix.roi_mean(block[0], REGIONS)[np.newaxis]


def block_moments(block):
    m = tavrix.moments(block[0])
    return np.array([[m["m00"], m["cx"], m["cy"], m["mu20"]]])


def serial(data):
    rois = np.array([tavrix.roi_mean(f, REGIONS) for f in data])
    moments = np.array([[m["m00"], m["cx"], m["cy"], m["mu20"]] for m in map(tavrix.moments, data)])
    return rois, moments


def per_frame(stack):
    rois = stack.map_blocks(block_roi_means, drop_axis=2, chunks=(1, len(REGIONS)), dtype=np.float32)
    moments = stack.map_blocks(block_moments, drop_axis=2, chunks=(1, 4), dtype=np.float64)
    return rois, moments


def test_stack_is_lazy_one_chunk_per_frame(frames, tmp_path):
    paths, data = frames
    late = str(tmp_path / "late.cbf")
    cbf.write(late, data[0])
    stack = tavrix.dask.stack(paths + [late])
    os.remove(late)                            # only the first file was looked at so far
    assert stack.shape == (17, 32, 48) and stack.dtype == np.uint32
    assert stack.chunks == ((1,) * 17, (32,), (48,))
    np.testing.assert_array_equal(stack[:16].compute(), data)
    with pytest.raises(FileNotFoundError):
        stack[16].compute()


def test_reductions_and_map_blocks(frames):
    paths, data = frames
    stack = tavrix.dask.stack(paths)
    np.testing.assert_array_equal(stack.sum(axis=0).compute(), data.sum(axis=0, dtype=np.uint64))
    assert stack.max().compute() == data.max()
    rois, moments = per_frame(stack)
    expected_rois, expected_moments = serial(data)
    np.testing.assert_array_equal(rois.compute(scheduler="threads"), expected_rois)
    np.testing.assert_array_equal(moments.compute(scheduler="threads"), expected_moments)


def test_mixed_frames_name_the_file(frames, tmp_path):
    paths, data = frames
    odd = str(tmp_path / "odd.cbf")
    cbf.write(odd, data[0][:, :40])
    with pytest.raises(ValueError, match=r"odd.cbf: a uint32 frame of \(32, 40\) in a stack of uint32 frames "
                                         r"of \(32, 48\)"):
        tavrix.dask.stack(paths[:2] + [odd]).compute(scheduler="sync")
    with pytest.raises(ValueError, match="no files"):
        tavrix.dask.stack([])


def test_distributed_cluster_equals_serial(frames):
    distributed = pytest.importorskip("distributed")
    paths, data = frames
    expected_rois, expected_moments = serial(data)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        rois, moments = per_frame(tavrix.dask.stack(paths))
        rois, moments = client.compute([rois, moments], sync=True)
        workers = client.run(os.getpid)
    assert len(workers) == 2 and os.getpid() not in workers.values()
    np.testing.assert_array_equal(rois, expected_rois)
    np.testing.assert_array_equal(moments, expected_moments)


def test_package_does_not_import_dask():
    out = subprocess.run([sys.executable, "-c", "import sys, tavrix, tavrix.cbf; print('dask' in sys.modules)"],
                         capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "False"


def test_from_hdf5_one_task_per_chunk(tmp_path):
    h5py = pytest.importorskip("h5py")
    data = np.random.default_rng(2).poisson(9, (7, 30, 20)).astype(np.uint16)
    path = str(tmp_path / "stack.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("tiles", data=data, chunks=(3, 16, 20), compression="lzf")
        f.create_dataset("plain", data=data)
    tiles = tavrix.dask.from_hdf5(path, "tiles")
    assert tiles.chunks == ((3, 3, 1), (16, 14), (20,))
    assert len(tiles.dask) == 6
    np.testing.assert_array_equal(tiles.compute(scheduler="threads"), data)
    np.testing.assert_array_equal(tiles[2:5, 10:20].sum(axis=0).compute(), data[2:5, 10:20].sum(axis=0))
    plain = tavrix.dask.from_hdf5(path, "plain")                 # not chunked: a task per frame
    assert plain.chunks[0] == (1,) * 7
    np.testing.assert_array_equal(plain.compute(scheduler="processes"), data)
