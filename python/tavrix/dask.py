"""CBF frames as a lazy dask array, for any Dask scheduler.

This is the only module of the package that imports Dask (Debian's
``python3-dask``; ``python3-distributed`` for a cluster)::

    from dask.distributed import Client, LocalCluster
    import tavrix, tavrix.dask

    client = Client(LocalCluster(n_workers=4, threads_per_worker=1))
    frames = tavrix.dask.stack(sorted(glob.glob("run7/*.cbf")))
    mean_frame = frames.mean(axis=0).compute()

Each frame is one chunk, read by :func:`tavrix.cbf.read` on the worker that
computes it; only the file names travel through the scheduler.
:func:`from_hdf5` does the same for an HDF5 dataset, one task per chunk of
the dataset, read by :mod:`tavrix.h5` on the worker.
:func:`integrate1d` turns a stack into curves with one integration plan
per worker.
"""

import os

import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
import numpy as np

from . import cbf, h5

__all__ = ["stack", "read_frame", "from_hdf5", "read_hdf5_region", "integrate1d", "integrate_block", "CURVE_ROWS"]


def read_frame(path, shape, dtype, verify=False):
    """One frame as a (1, rows, columns) block, checked against the stack's shape and type."""
    data = cbf.read(path, verify=verify).data
    if data.shape != tuple(shape) or data.dtype != np.dtype(dtype):
        raise ValueError("%s: a %s frame of %s in a stack of %s frames of %s"
                         % (path, data.dtype, data.shape, np.dtype(dtype), tuple(shape)))
    return data[np.newaxis]


def stack(paths, verify=False):
    """A lazy 3-D dask array of CBF frames, one chunk per file.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The files, in the order of the first axis; all frames must have one
        shape and one element type.
    verify : bool
        Check each file's MD5 when it is read.

    Returns
    -------
    dask.array.Array
        Shape (len(paths), rows, columns), chunks (1, rows, columns), the
        frames' dtype. The first file's header is read at once for the
        shape and type; the pixels of every file are read only when a chunk
        is computed. A file that differs in shape or type, or cannot be
        read, raises ``ValueError`` then, naming the file.

    Notes
    -----
    ``map_blocks`` with the package's functions works on each chunk, e.g.
    ``frames.map_blocks(lambda b: tavrix.roi_mean(b[0], regions)[None],
    drop_axis=2, chunks=(1, len(regions)))``. The moments run one at a
    time per process: use a scheduler with processes
    (``distributed``, or ``scheduler="processes"``) to run them in parallel.
    """
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("stack: no files")
    header = cbf.read_header(paths[0])
    rows = int(header.get("X-Binary-Size-Second-Dimension", "1"))
    columns = int(header["X-Binary-Size-Fastest-Dimension"])
    dtype = next(d for d, text in cbf.ELEMENT_TYPES.items() if text == header["X-Binary-Element-Type"])
    name = "tavrix-cbf-stack-" + tokenize(paths, verify)
    layer = {(name, k, 0, 0): (read_frame, path, (rows, columns), dtype.str, verify)
             for k, path in enumerate(paths)}
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    chunks = ((1,) * len(paths), (rows,), (columns,))
    return da.Array(graph, name, chunks, dtype=dtype)


# ---- HDF5 ---------------------------------------------------------------

def read_hdf5_region(path, dataset, region):
    """The part `region` ((start, stop) per dimension) of an HDF5 dataset, read on the calling thread."""
    with h5.Reader(path, dataset) as reader:
        return reader.read_region(region, threads=1)


def _blocks(size, step):
    return tuple(min(step, size - a) for a in range(0, size, step)) or (0,)


def from_hdf5(path, dataset=None):
    """An HDF5 dataset as a lazy dask array, one task per chunk of the dataset.

    Parameters
    ----------
    path : str or os.PathLike
    dataset : str, optional
        As for :func:`tavrix.h5.read`: by default ``/entry/data/data``, else
        the first 3-D, else 2-D dataset.

    Returns
    -------
    dask.array.Array
        The dataset's shape and dtype, with the dataset's own chunks (a
        dataset that is not chunked: one frame per chunk). The file is
        opened at once for the shape, type and chunks; every chunk is read
        and decoded on the worker that computes it (the library's codecs,
        or h5py for other filters), and only the file name and the chunk's
        place travel through the scheduler. A damaged chunk raises
        :class:`tavrix.h5.ChunkError` when it is computed.
    """
    path = os.fspath(path)
    with h5.Reader(path, dataset) as reader:
        shape, dtype, name_in_file = reader.shape, reader.dtype, reader.dataset
        chunks = reader.chunks or ((1,) + shape[1:] if len(shape) > 2 else shape)
    sizes = tuple(_blocks(s, c) for s, c in zip(shape, chunks))
    name = "tavrix-h5-" + tokenize(path, name_in_file, os.path.getmtime(path), shape, dtype.str)
    layer = {}
    for index in np.ndindex(*(len(b) for b in sizes)):
        region = tuple((k * c, k * c + b[k]) for k, c, b in zip(index, chunks, sizes))
        layer[(name,) + index] = (read_hdf5_region, path, name_in_file, region)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    return da.Array(graph, name, sizes, dtype=dtype)


# ---- azimuthal integration ------------------------------------------------

#: The rows of each frame's block in :func:`integrate1d`'s result.
CURVE_ROWS = ("intensity", "sigma", "count")


def integrate_block(integrator, block):
    """The curves of a (frames, rows, columns) block: (frames, 3, bins) of intensity, sigma and count."""
    out = np.empty((block.shape[0], len(CURVE_ROWS), integrator.bins), np.float64)
    for k, frame in enumerate(block):
        curve = integrator.integrate1d(frame)
        out[k, 0], out[k, 1], out[k, 2] = curve.intensity, curve.sigma, curve.count
    return out


def integrate1d(frames, integrator):
    """The curves of a stack of frames, lazily, with one integration plan per worker.

    Parameters
    ----------
    frames : dask.array.Array or sequence of str
        A (frames, rows, columns) stack (:func:`stack`, :func:`from_hdf5`),
        or the CBF files to stack.
    integrator : tavrix.Integrator
        Of the frames' shape.

    Returns
    -------
    dask.array.Array
        Shape (frames, 3, integrator.bins), float64: per frame the rows
        ``CURVE_ROWS`` (intensity, sigma, count); the bin centres are
        ``integrator.radial``. One task per chunk of frames.

    Notes
    -----
    The integrator is one node of the graph, so it travels to each worker
    once (its set-up and mask, not its plan), and the worker's process
    makes the plan once on the first frame, not per frame. Integration
    releases the GIL: workers with several threads share one plan.
    """
    if not isinstance(frames, da.Array):
        frames = stack(frames)
    if frames.ndim != 3 or tuple(frames.shape[1:]) != integrator.shape:
        raise ValueError("integrate1d: a stack of frames of shape %s for an Integrator of shape %s"
                         % (tuple(frames.shape[1:]), integrator.shape))
    if len(frames.chunks[1]) != 1 or len(frames.chunks[2]) != 1:
        frames = frames.rechunk({1: -1, 2: -1})
    fingerprint = integrator.fingerprint()
    setup = "tavrix-integrator-" + fingerprint
    name = "tavrix-integrate1d-" + tokenize(frames.name, fingerprint)
    layer = {setup: integrator}
    for k in range(len(frames.chunks[0])):
        layer[(name, k, 0, 0)] = (integrate_block, setup, (frames.name, k, 0, 0))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[frames])
    return da.Array(graph, name, (frames.chunks[0], (len(CURVE_ROWS),), (integrator.bins,)), dtype=np.float64)
