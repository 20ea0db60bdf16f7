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
"""

import os

import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
import numpy as np

from . import cbf

__all__ = ["stack", "read_frame"]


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
