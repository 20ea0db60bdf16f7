"""HDF5 frame stacks: chunks read and written through the library's codecs.

Detector frames in HDF5 files are stored chunk by chunk, compressed with one
of the registered filters: LZ4 (ID 32004), bitshuffle with or without LZ4
(ID 32008) or LZF (ID 32000). HDF5 runs such filters on one thread, one
chunk after the other. Here the raw chunks are read straight from the file
and decoded by the library on a pool of threads (every library call releases
the GIL), into the result array itself where a chunk lies in it whole::

    import tavrix.h5
    stack = tavrix.h5.read("run7.h5")                  # /entry/data/data, all frames
    frame = tavrix.h5.read("run7.h5", index=41)        # one frame
    for frame in tavrix.h5.iter_frames("run7.h5"):     # decoded ahead on threads
        ...
    tavrix.h5.write("copy.h5", None, stack)            # bitshuffle-lz4, NeXus layout

The writer compresses on threads and stores the chunks with HDF5's direct
chunk write, recording the filter with the identifier and parameters the
standard filter plugins record, so that any HDF5 program with those plugins
reads the file. A new file is written beside its name and renamed into
place once complete; an existing file keeps its other groups and datasets
(see :func:`writing`).

HDF5's byte shuffle before LZ4 or LZF is decoded by the library too. What
it does not decode goes through h5py: datasets with other filters or
filter pipelines (gzip, a checksum, ...), contiguous and virtual datasets,
chunks that were never written (fill value) and chunks whose filter mask
says that only part of the pipeline ran. A chunk that
does not decode to exactly its size raises :class:`ChunkError`, which names
the file, the dataset and the chunk.

h5py (Debian's ``python3-h5py``) is imported at the first call, so the rest
of the package works without it.
"""

import collections
import concurrent.futures
import contextlib
import ctypes
import errno
import itertools
import operator
import os
import stat
import threading

import numpy as np

from . import _lib, _output
from ._arrays import address, encoded_bytes
from .parallel import default_jobs

__all__ = ["read", "iter_frames", "write", "writing", "Reader", "ChunkError", "DEFAULT_DATASET",
           "COMPRESSIONS", "find_dataset"]

#: Where :func:`write` puts the frames by default, and where a reader looks first.
DEFAULT_DATASET = "/entry/data/data"
#: The ``compression`` values of :func:`write`.
COMPRESSIONS = ("bitshuffle-lz4", "bitshuffle", "lz4", "lzf", None)

LZF_FILTER = 32000
LZ4_FILTER = 32004
BITSHUFFLE_FILTER = 32008
_H5Z_FLAG_OPTIONAL = 1          # how the filters are recorded by h5py and the plugins' own writers
_BITSHUFFLE_VERSION = (0, 3)    # the first two parameters the bitshuffle plugin records
_BITSHUFFLE_LZ4 = 2             # its fifth parameter: 0 bitshuffle only, 2 with LZ4
_LZF_VERSION = (4, 261)         # the first two parameters of the LZF filter; the third is the chunk's size
_BITSHUFFLE_SIZES = (1, 2, 4, 8)
_MAX_THREADS = 16


def _h5py():
    try:
        import h5py
    except ImportError as exc:
        raise ImportError("tavrix.h5 needs h5py (Debian's python3-h5py)") from exc
    return h5py


def _threads(threads):
    if threads is None:
        return min(default_jobs(), _MAX_THREADS)
    if not isinstance(threads, int) or threads < 1:
        raise ValueError("threads: a positive number is needed, got %r" % (threads,))
    return threads


_pools = {}
_pools_lock = threading.Lock()


def _pool(threads):
    """A lasting pool of `threads` threads (one per size asked for)."""
    with _pools_lock:
        pool = _pools.get(threads)
        if pool is None:
            pool = _pools[threads] = concurrent.futures.ThreadPoolExecutor(threads, "tavrix-h5")
        return pool


def _forget_pools():
    # A forked child has none of its parent's threads: a pool it took over
    # would never run what it is given.
    global _pools, _pools_lock
    _pools = {}
    _pools_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pools)


class ChunkError(ValueError):
    """A chunk that cannot be decoded: damaged, cut short, or of the wrong size.

    Attributes ``path``, ``dataset`` and ``chunk`` (the chunk's offset in
    elements) say where it is.
    """

    def __init__(self, path, dataset, chunk, what):
        super().__init__("%s: dataset %s: chunk at %s: %s" % (path, dataset, tuple(chunk), what))
        self.path = path
        self.dataset = dataset
        self.chunk = tuple(chunk)


class _Damaged(Exception):
    """Raised by a chunk decoder; the reader adds where the chunk is."""


# ---- the chunk codecs -----------------------------------------------------

class _Scratch(threading.local):
    """Per-thread buffers for raw chunk bytes and partly used chunks, grown as needed."""

    def get(self, slot, nbytes):
        buf = getattr(self, slot, None)
        if buf is None or buf.size < nbytes:
            buf = np.empty(max(nbytes, 1), np.uint8)
            setattr(self, slot, buf)
        return buf


#
# A decoder writes exactly `nbytes` bytes at `dst` or raises _Damaged; an
# encoder returns the chunk's bytes and its filter mask. The library's
# calls return a byte count or a negative status.

# The chunk codecs' failure statuses (KV_CHUNK_...).
_CHUNK_DAMAGED, _CHUNK_CAPACITY, _CHUNK_BAD_ARGUMENT, _CHUNK_NO_MEMORY = -1, -2, -3, -4
_STATUS_TEXT = {_CHUNK_DAMAGED: "cut, padded, or sizes or data inconsistent",
                _CHUNK_CAPACITY: "more data than the chunk's size",
                _CHUNK_BAD_ARGUMENT: "parameters the codec does not take"}


def _failure(status, what):
    if status == _CHUNK_NO_MEMORY:
        raise MemoryError("%s: the library could not allocate its scratch block" % what)
    return _Damaged("damaged %s data: %s (status %d)" % (what, _STATUS_TEXT.get(status, "unknown"), status))


def _expect(got, nbytes, what):
    if got != nbytes:
        if got < 0:
            raise _failure(got, what)
        raise _Damaged("%s data decode to %d bytes, the chunk holds %d" % (what, got, nbytes))


def _declared(src, size, nbytes, what):
    """Check the decoded size written at the head of an LZ4-filter or bitshuffle-LZ4 chunk."""
    declared = _lib.KV_H5ChunkDecodedSize(src, size)
    if declared < 0:
        raise _failure(declared, what + " header")
    if declared != nbytes:
        raise _Damaged("the %s chunk header says %d bytes, the chunk holds %d" % (what, declared, nbytes))


def _block_elements(block, itemsize):
    return block if block else _lib.KV_BitshuffleDefaultBlock(itemsize)


class _Codec:
    """One filter's chunk layout: the filter recorded on the dataset, and its chunk coder."""

    name = None
    needs = ()          # library functions the codec calls (absent from older builds)

    def available(self):
        return all(getattr(_lib, n, None) is not None for n in self.needs)

    def filters(self, itemsize, chunk_nbytes, block):
        raise NotImplementedError

    def decode(self, src, size, dst, nbytes, itemsize, params):
        raise NotImplementedError

    def encode(self, src, nbytes, itemsize, block):
        raise NotImplementedError


class _Raw(_Codec):
    name = None

    def filters(self, itemsize, chunk_nbytes, block):
        return []

    def decode(self, src, size, dst, nbytes, itemsize, params):
        if size != nbytes:
            raise _Damaged("an unfiltered chunk of %d bytes, the chunk holds %d" % (size, nbytes))
        ctypes.memmove(dst, src, nbytes)

    def encode(self, src, nbytes, itemsize, block):
        return ctypes.string_at(src, nbytes), 0


class _BitshuffleLZ4(_Codec):
    name = "bitshuffle-lz4"
    needs = ("KV_DecompressBitshuffleLZ4", "KV_CompressBitshuffleLZ4", "KV_H5ChunkDecodedSize")

    def filters(self, itemsize, chunk_nbytes, block):
        if itemsize not in _BITSHUFFLE_SIZES:
            raise TypeError("bitshuffle: elements of 1, 2, 4 or 8 bytes, not %d" % itemsize)
        return [(BITSHUFFLE_FILTER, _BITSHUFFLE_VERSION + (itemsize, block, _BITSHUFFLE_LZ4))]

    def decode(self, src, size, dst, nbytes, itemsize, params):
        _declared(src, size, nbytes, self.name)
        _expect(_lib.KV_DecompressBitshuffleLZ4(src, size, dst, nbytes, itemsize), nbytes, self.name)

    def encode(self, src, nbytes, itemsize, block):
        count = nbytes // itemsize
        block = _block_elements(block, itemsize)
        capacity = _lib.KV_CmpBufSzBitshuffleLZ4(count, itemsize, block)

        def code(dst, cap):
            return _checked(_lib.KV_CompressBitshuffleLZ4(src, count, itemsize, block, dst, cap), self.name)
        return encoded_bytes(capacity, code), 0


class _Bitshuffle(_Codec):
    name = "bitshuffle"
    needs = ("KV_BitShuffle", "KV_BitUnshuffle", "KV_BitshuffleDefaultBlock")

    def filters(self, itemsize, chunk_nbytes, block):
        if itemsize not in _BITSHUFFLE_SIZES:
            raise TypeError("bitshuffle: elements of 1, 2, 4 or 8 bytes, not %d" % itemsize)
        return [(BITSHUFFLE_FILTER, _BITSHUFFLE_VERSION + (itemsize, block, 0))]

    def decode(self, src, size, dst, nbytes, itemsize, params):
        if size != nbytes:
            raise _Damaged("a bitshuffled chunk of %d bytes, the chunk holds %d" % (size, nbytes))
        block = _block_elements(params[3] if len(params) > 3 else 0, itemsize)
        got = _lib.KV_BitUnshuffle(src, dst, nbytes // itemsize, itemsize, block)
        if got < 0:
            raise _failure(got, self.name)

    def encode(self, src, nbytes, itemsize, block):
        block = _block_elements(block, itemsize)

        def code(dst, cap):
            _checked(_lib.KV_BitShuffle(src, dst, nbytes // itemsize, itemsize, block), self.name)
            return nbytes
        return encoded_bytes(nbytes, code), 0


class _LZ4(_Codec):
    name = "lz4"
    needs = ("KV_DecompressH5LZ4", "KV_CompressH5LZ4", "KV_CmpBufSzH5LZ4", "KV_H5ChunkDecodedSize")

    def filters(self, itemsize, chunk_nbytes, block):
        return [(LZ4_FILTER, (block,))]

    def decode(self, src, size, dst, nbytes, itemsize, params):
        _declared(src, size, nbytes, self.name)
        _expect(_lib.KV_DecompressH5LZ4(src, size, dst, nbytes), nbytes, self.name)

    def encode(self, src, nbytes, itemsize, block):
        capacity = _lib.KV_CmpBufSzH5LZ4(nbytes, block)

        def code(dst, cap):
            return _checked(_lib.KV_CompressH5LZ4(src, nbytes, block, dst, cap), self.name)
        return encoded_bytes(capacity, code), 0


class _LZF(_Codec):
    name = "lzf"
    _LIMIT = 0xFFFFFFFF

    def filters(self, itemsize, chunk_nbytes, block):
        if chunk_nbytes > self._LIMIT:
            raise ValueError("lzf: a chunk of %d bytes is more than the filter takes" % chunk_nbytes)
        return [(LZF_FILTER, _LZF_VERSION + (chunk_nbytes,))]

    def decode(self, src, size, dst, nbytes, itemsize, params):
        if size > self._LIMIT or nbytes > self._LIMIT:
            raise _Damaged("an lzf chunk of more than 4 GiB")
        got = _lib.KV_DecompressLZF(src, size, dst, nbytes)
        if got == 0:        # the decoder's one failure value, for damaged data and data longer than the room
            raise _Damaged("damaged lzf data, or data that decode to more than the chunk's size")
        _expect(got, nbytes, self.name)

    def encode(self, src, nbytes, itemsize, block):
        # As the filter does, a chunk that does not shrink is stored as it is,
        # with the filter marked as skipped in the chunk's mask.
        room = nbytes - 1
        coded = encoded_bytes(max(room, 0), lambda dst, cap: _lib.KV_CompressLZF(src, nbytes, dst, cap)
                              if cap else 0)
        if not coded:
            return ctypes.string_at(src, nbytes), 1
        return coded, 0


def _checked(result, what):
    if result < 0:
        raise ValueError("%s: the library refused to code the chunk (status %d)" % (what, result))
    return result


class _Shuffled(_Codec):
    """HDF5's byte shuffle (filter 2) before LZ4 or LZF: the chunk decoded, then unshuffled.

    The library has no inverse shuffle, but needs none: the shuffle of n
    elements of s bytes is the transposition of an n x s byte matrix, and
    its inverse, the transposition of the s x n matrix it gave, is the
    shuffle of s "elements" of n bytes.
    """

    _scratch = _Scratch()
    _LIMIT = 0xFFFFFFFF

    def __init__(self, inner):
        self.inner = inner
        self.name = "shuffle-" + inner.name
        self.needs = inner.needs

    def decode(self, src, size, dst, nbytes, itemsize, params):
        if nbytes > self._LIMIT:
            raise _Damaged("a shuffled chunk of more than 4 GiB")
        count = nbytes // itemsize
        if itemsize == 1 or count < 2:          # the shuffle left such chunks as they were
            self.inner.decode(src, size, dst, nbytes, itemsize, params)
            return
        shuffled = self._scratch.get("shuffled", nbytes)
        self.inner.decode(src, size, address(shuffled), nbytes, itemsize, params)
        _lib.KV_ByteShuffle(address(shuffled), dst, nbytes, count)


_CODECS = {c.name: c for c in (_Raw(), _BitshuffleLZ4(), _Bitshuffle(), _LZ4(), _LZF())}
_SHUFFLED = {LZ4_FILTER: _Shuffled(_CODECS["lz4"]), LZF_FILTER: _Shuffled(_CODECS["lzf"])}
_SHUFFLE_FILTER = 2


def _codec_of(pipeline):
    """The codec for a dataset's filter pipeline [(id, params)], or None when the library lacks it."""
    if not pipeline:
        return _CODECS[None]
    if len(pipeline) == 2 and pipeline[0][0] == _SHUFFLE_FILTER and pipeline[1][0] in _SHUFFLED:
        codec = _SHUFFLED[pipeline[1][0]]
        return codec if codec.available() else None
    if len(pipeline) != 1:
        return None
    fid, params = pipeline[0]
    if fid == LZ4_FILTER:
        codec = _CODECS["lz4"]
    elif fid == LZF_FILTER:
        codec = _CODECS["lzf"]
    elif fid == BITSHUFFLE_FILTER and len(params) >= 5 and params[4] in (0, _BITSHUFFLE_LZ4):
        codec = _CODECS["bitshuffle-lz4" if params[4] else "bitshuffle"]
    elif fid == BITSHUFFLE_FILTER and len(params) < 5:
        codec = _CODECS["bitshuffle"]           # recorded without the plugin's own parameters
    else:
        return None
    return codec if codec.available() else None


# ---- reading ----------------------------------------------------------------

def find_dataset(file):
    """The frames of an open h5py file: :data:`DEFAULT_DATASET`, else the first 3-D, else 2-D dataset.

    Returns its name, or None when the file has no such dataset.
    """
    h5py = _h5py()
    if isinstance(file.get(DEFAULT_DATASET), h5py.Dataset):
        return DEFAULT_DATASET
    found = {3: [], 2: []}

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset) and obj.ndim in found and obj.dtype.kind in "biuf":
            found[obj.ndim].append("/" + name)
    file.visititems(visit)
    for ndim in (3, 2):
        if found[ndim]:
            return found[ndim][0]
    return None


class Reader:
    """An HDF5 dataset of frames open for reading through the library.

    Parameters
    ----------
    path : str or os.PathLike
    dataset : str, optional
        The dataset's path in the file; by default :data:`DEFAULT_DATASET`,
        else the first 3-D dataset, else the first 2-D one.

    Attributes
    ----------
    shape, dtype, chunks
        Those of the dataset (``chunks`` None when it is not chunked).
    compression : str or None
        The chunk coding the library decodes (one of :data:`COMPRESSIONS`,
        or ``"shuffle-lz4"``, ``"shuffle-lzf"`` for HDF5's byte shuffle
        before them), or ``"h5py"`` when the dataset is read through h5py.
    frames : int
        The number of frames (the first dimension; 1 for a 2-D dataset).

    A Reader is a context manager; :meth:`close` closes the file. Reads
    may run from several threads at once.
    """

    def __init__(self, path, dataset=None):
        h5py = _h5py()
        self.path = os.fspath(path)
        self._file = h5py.File(self.path, "r")
        self._fd = None
        try:
            name = dataset if dataset is not None else find_dataset(self._file)
            if name is None:
                raise ValueError("%s: no 2-D or 3-D dataset of numbers" % self.path)
            obj = self._file.get(name)
            if not isinstance(obj, h5py.Dataset):
                raise ValueError("%s: %s is not a dataset" % (self.path, name))
            self.dataset = obj.name
            self._dset = obj
            self.shape = obj.shape
            self.dtype = obj.dtype
            self.chunks = obj.chunks
            self.frames = 1 if len(self.shape) < 3 else self.shape[0]
            self._plan()
        except BaseException:
            self.close()
            raise

    def _plan(self):
        """Choose the library's codec where it can decode every chunk of the dataset."""
        h5py = _h5py()
        self._codec = None
        self.compression = "h5py"
        dcpl = self._dset.id.get_create_plist()
        if self.chunks is None or dcpl.get_layout() != h5py.h5d.CHUNKED or len(self.shape) == 0:
            return
        if self._file.driver != "sec2" or self.dtype.kind not in "biuf" or self.dtype.itemsize == 0:
            return
        pipeline = []
        for i in range(dcpl.get_nfilters()):
            fid, _flags, params, _name = dcpl.get_filter(i)
            pipeline.append((fid, tuple(params)))
        codec = _codec_of(pipeline)
        if codec is None:
            return
        params = pipeline[0][1] if pipeline else ()
        if codec.name in ("bitshuffle", "bitshuffle-lz4"):
            if self.dtype.itemsize not in _BITSHUFFLE_SIZES or (len(params) > 2 and params[2] != self.dtype.itemsize):
                return
        if isinstance(codec, _Shuffled) and params[:1] != (self.dtype.itemsize,):
            return                              # shuffled by another element size than the dataset's
        self._codec = codec
        self._params = pipeline[-1][1] if pipeline else ()
        self._all_skipped = (1 << len(pipeline)) - 1
        self._base = self._file.id.get_create_plist().get_userblock()
        self._fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        self._file_size = os.fstat(self._fd).st_size
        self._chunk_nbytes = int(np.prod(self.chunks)) * self.dtype.itemsize
        self._scratch = _Scratch()
        self.compression = codec.name

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        if self._file is not None:
            self._file.close()
            self._file = None

    def __del__(self):
        if getattr(self, "_fd", None) is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __len__(self):
        return self.frames

    def __repr__(self):
        return "Reader(%r, %r, shape=%s, dtype=%s, chunks=%s, compression=%s)" % (
            self.path, self.dataset, self.shape, self.dtype, self.chunks, self.compression)

    # -- the request: a range of frames ----------------------------------

    def _frame_range(self, index):
        """(start, stop, squeeze) of a frame index or slice along the first axis."""
        n = self.frames
        if index is None:
            return 0, n, False
        if isinstance(index, slice):
            start, stop, step = index.indices(n)
            if step != 1:
                raise ValueError("index: slices of step 1 only, got %r" % (index,))
            return start, max(start, stop), False
        try:
            k = operator.index(index)
        except TypeError:
            raise TypeError("index: an int, a slice or None, not %r" % (index,)) from None
        if k < -n or k >= n:
            raise IndexError("index %d outside the %d frames of %s" % (k, n, self.dataset))
        k %= n
        return k, k + 1, True

    def read(self, index=None, threads=None, out=None):
        """One frame (an int), a range of frames (a slice of step 1) or all (None).

        Returns a new array, or `out` filled: a frame has the dataset's
        shape less its first dimension; a range keeps it. For a 2-D dataset
        the frame is the whole dataset (index 0). `threads` = 1 decodes in
        the calling thread. `out` (a writable C-contiguous array of the
        result's shape and the dataset's dtype) saves allocating, and
        faulting in, a new array on every read. Raises :class:`ChunkError`
        for a damaged chunk; `out` may then be partly written.
        """
        start, stop, squeeze = self._frame_range(index)
        if len(self.shape) < 3:
            region, shape = tuple((0, s) for s in self.shape), self.shape
        else:
            region = ((start, stop),) + tuple((0, s) for s in self.shape[1:])
            shape = self.shape[1:] if squeeze else (stop - start,) + self.shape[1:]
        if out is None:
            out = np.empty(shape, self.dtype)
        else:
            self._check_out(out, shape)
        self._fill(out.reshape(tuple(b - a for a, b in region)), region, _threads(threads))
        return out

    def _check_out(self, out, shape):
        if not isinstance(out, np.ndarray) or out.dtype != self.dtype:
            raise TypeError("out: an array of %s is needed, not %s" % (self.dtype, getattr(out, "dtype", type(out))))
        if out.shape != tuple(shape) or not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out: a writable C-contiguous array of shape %s is needed, not %s"
                             % (tuple(shape), out.shape))

    def read_region(self, region, threads=1):
        """The elements in `region`, a (start, stop) pair per dimension, as a new array."""
        region = tuple((int(a), int(b)) for a, b in region)
        if len(region) != len(self.shape) or any(not 0 <= a <= b <= s for (a, b), s in zip(region, self.shape)):
            raise IndexError("region %s outside the shape %s of %s" % (region, self.shape, self.dataset))
        out = self._region_array(region)
        self._fill(out, region, _threads(threads))
        return out

    def _region_array(self, region):
        return np.empty(tuple(b - a for a, b in region), self.dtype)

    def __iter__(self):
        return self.iter_frames()

    def iter_frames(self, start=0, stop=None, threads=None, ahead=None):
        """The frames from `start` to `stop` in order, each a new array, decoded ahead on threads.

        The chunks of the next `ahead` rows of chunks (by default twice the
        number of threads) are decoded while the caller works on a frame.
        """
        start, stop, _ = self._frame_range(slice(start, stop))
        threads = _threads(threads)
        if len(self.shape) < 3:
            if start < stop:
                yield self.read(threads=threads)
            return
        step = self.chunks[0] if self._codec is not None else 1
        ahead = 2 * threads if ahead is None else max(1, int(ahead))
        rows = ((a, min(stop, (a // step + 1) * step)) for a in
                itertools.chain([start], range((start // step + 1) * step, stop, step)) if a < stop)
        pending = collections.deque()
        pool = _pool(threads) if threads > 1 else None
        try:
            for a, b in rows:
                region = ((a, b),) + tuple((0, s) for s in self.shape[1:])
                out = self._region_array(region)
                if pool is None:
                    self._fill(out, region, 1)
                    yield from out
                    continue
                pending.append((out, self._submit(out, region, pool)))
                if len(pending) >= ahead:
                    yield from self._finish(*pending.popleft())
            while pending:
                yield from self._finish(*pending.popleft())
        finally:
            for _, futures in pending:
                for f in futures:
                    f.cancel()
            for _, futures in pending:
                concurrent.futures.wait(futures)

    @staticmethod
    def _finish(out, futures):
        for f in futures:
            f.result()
        return iter(out)

    # -- chunks ----------------------------------------------------------

    def _fill(self, out, region, threads):
        if self._codec is None:
            self._through_h5py(out, region, region)
            return
        if threads == 1 or out.nbytes == 0:
            for job in self._jobs(out, region):
                job()
            return
        for f in self._submit(out, region, _pool(threads)):
            f.result()

    def _submit(self, out, region, pool):
        if self._codec is None:
            return [pool.submit(self._through_h5py, out, region, region)]
        return [pool.submit(job) for job in self._jobs(out, region)]

    def _jobs(self, out, region):
        """One call per chunk that meets `region`, filling its part of `out`."""
        grids = [range(a // c * c, b, c) if b > a else range(0) for (a, b), c in zip(region, self.chunks)]
        for origin in itertools.product(*grids):
            info = self._dset.id.get_chunk_info_by_coord(origin)
            yield _ChunkJob(self, out, region, origin, info)

    def _through_h5py(self, out, region, part):
        """Read `part` of the dataset through h5py into its place in `out`."""
        src = tuple(slice(a, b) for a, b in part)
        dst = tuple(slice(a - r0, b - r0) for (a, b), (r0, _) in zip(part, region))
        if out.flags.c_contiguous and out[dst].size == out.size:
            self._dset.read_direct(out, src)
        else:
            out[dst] = self._dset[src]

    def _decode_chunk(self, origin, info, dst):
        """Decode the stored chunk at `origin` into `dst` (the address of chunk-size bytes)."""
        size, at = info.size, self._base + info.byte_offset
        if at + size > self._file_size:
            self._file_size = os.fstat(self._fd).st_size          # a file being written grows
            if at + size > self._file_size:
                # Said before any buffer of that size is made: the index may lie.
                raise ChunkError(self.path, self.dataset, origin, "%d bytes at byte %d run past the end of the "
                                 "file (%d bytes)" % (size, at, self._file_size))
        raw = self._scratch.get("raw", size)
        got = os.preadv(self._fd, [memoryview(raw)[:size]], at) if size else 0
        if got != size:
            raise ChunkError(self.path, self.dataset, origin,
                             "the file ends inside the chunk (%d of %d bytes)" % (got, size))
        codec = self._codec if not info.filter_mask else _CODECS[None]
        try:
            codec.decode(address(raw), size, dst, self._chunk_nbytes, self.dtype.itemsize, self._params)
        except _Damaged as exc:
            raise ChunkError(self.path, self.dataset, origin, "%s (%d bytes at byte %d of the file)"
                             % (exc, size, at)) from None


class _ChunkJob:
    """Decode one chunk into its part of an output array (runs on any thread)."""

    __slots__ = ("reader", "out", "region", "origin", "info")

    def __init__(self, reader, out, region, origin, info):
        self.reader, self.out, self.region, self.origin, self.info = reader, out, region, origin, info

    def __call__(self):
        reader, out, region, origin, info = self.reader, self.out, self.region, self.origin, self.info
        part = tuple((max(a, o), min(b, o + c)) for (a, b), o, c in zip(region, origin, reader.chunks))
        if info.byte_offset is None or (info.filter_mask and info.filter_mask != reader._all_skipped):
            # Never written (the fill value), or only part of the pipeline ran.
            reader._through_h5py(out, region, part)
            return
        whole = all(p == (o, o + c) for p, o, c in zip(part, origin, reader.chunks))
        inner = all((a, b) == (0, s) == (0, c) for (a, b), s, c in zip(region[1:], reader.shape[1:],
                                                                        reader.chunks[1:]))
        if whole and inner:
            # The chunk is one contiguous piece of the output: decode it in place.
            k = origin[0] - region[0][0]
            reader._decode_chunk(origin, info, address(out[k:k + reader.chunks[0]]))
            return
        scratch = reader._scratch.get("chunk", reader._chunk_nbytes)
        reader._decode_chunk(origin, info, address(scratch))
        block = scratch[:reader._chunk_nbytes].view(reader.dtype).reshape(reader.chunks)
        src = tuple(slice(a - o, b - o) for (a, b), o in zip(part, origin))
        dst = tuple(slice(a - r0, b - r0) for (a, b), (r0, _) in zip(part, region))
        out[dst] = block[src]


def read(path, dataset=None, index=None, threads=None, out=None):
    """Frames of an HDF5 dataset, decoded by the library on threads.

    Parameters
    ----------
    path : str or os.PathLike
    dataset : str, optional
        By default :data:`DEFAULT_DATASET`, else the file's first 3-D, else
        2-D dataset.
    index : int, slice or None
        One frame, a range of frames (step 1) or the whole stack.
    threads : int, optional
        Threads that decode the chunks (default: one per processor, at most
        16); 1 keeps to the calling thread.
    out : ndarray, optional
        Where to decode: a writable C-contiguous array of the result's shape
        and the dataset's dtype.

    Returns
    -------
    ndarray
        A new array of the dataset's dtype (or `out`): one frame drops the
        first dimension, a range keeps it.

    Raises
    ------
    ChunkError
        For a chunk that does not decode to its size (a ``ValueError``).
    IndexError, ValueError, OSError
        For a frame outside the stack, a missing dataset, a file that
        cannot be read.

    Notes
    -----
    Chunks coded with LZ4, bitshuffle (with or without LZ4) or LZF, the
    last two also after HDF5's byte shuffle, are read straight from the
    file and decoded by the library; everything else is read through h5py.
    Thread-safe.
    """
    with Reader(path, dataset) as reader:
        return reader.read(index, threads, out)


def iter_frames(path, dataset=None, start=0, stop=None, threads=None):
    """The frames of an HDF5 dataset one by one, decoded ahead on threads.

    See :func:`read` for the parameters. Each frame is a new array; the
    file stays open until the iterator is used up or closed.
    """
    with Reader(path, dataset) as reader:
        yield from reader.iter_frames(start, stop, threads)


# ---- writing ----------------------------------------------------------------

def _nexus_groups(file, name):
    """NX_class on /entry and /entry/data and the attributes that lead a reader to the signal."""
    entry, data = file["/entry"], file["/entry/data"]
    file.attrs.setdefault("default", "entry")
    entry.attrs.setdefault("NX_class", "NXentry")
    entry.attrs.setdefault("default", "data")
    data.attrs.setdefault("NX_class", "NXdata")
    data.attrs.setdefault("signal", name)


def _frames_source(frames):
    """(first frame or whole array, the rest as an iterator or None, is_stack)."""
    if isinstance(frames, np.ndarray):
        if frames.ndim < 2:
            raise ValueError("frames: a 2-D frame or a stack of frames is needed, got %d dimensions"
                             % frames.ndim)
        return frames, None
    it = iter(frames)
    try:
        first = np.asarray(next(it))
    except StopIteration:
        raise ValueError("frames: no frames") from None
    if first.ndim < 2:
        raise ValueError("frames: each frame is a 2-D array, got %d dimensions" % first.ndim)
    return first, it


def _check_dtype(dtype):
    if dtype.kind not in "iuf" or dtype.itemsize > 8:
        raise TypeError("frames: integer or floating-point pixels are needed, got %s" % dtype)


def _chunks_of(array, per_chunk):
    """Chunk-size pieces of a stack along its first axis, the last one padded with zeros."""
    for a in range(0, array.shape[0], per_chunk):
        piece = array[a:a + per_chunk]
        if piece.shape[0] < per_chunk:
            padded = np.zeros((per_chunk,) + array.shape[1:], array.dtype)
            padded[:piece.shape[0]] = piece
            piece = padded
        yield a, np.ascontiguousarray(piece)


def _chunks_from(first, rest, per_chunk, shape, dtype):
    """Chunk-size pieces of frames that arrive one by one."""
    frames = itertools.chain([first], rest)
    a = 0
    while True:
        group = list(itertools.islice(frames, per_chunk))
        if not group:
            return
        piece = np.zeros((per_chunk,) + shape, dtype)
        for k, frame in enumerate(group):
            frame = np.asarray(frame)
            if frame.shape != shape or frame.dtype != dtype:
                raise ValueError("frames: frame %d is %s of shape %s, the first %s of shape %s"
                                 % (a + k, frame.dtype, frame.shape, dtype, shape))
            piece[k] = frame
        yield a, len(group), piece
        a += len(group)


# ---- files written safely -----------------------------------------------------

class _Sink:
    """The file object HDF5 writes through: a write that fails is kept, not handed to HDF5.

    HDF5 left with a failed write (a full disk) is in no state to be
    closed: its file close fails, and the next release of any of its
    objects crashes the process. So a failure is kept here, HDF5 is told
    that all went well and is closed as usual, and the caller then raises
    the failure. Nothing more is written after it: the file stays as it
    was at that point (a new file is then removed, an existing one cut
    back to its old length).
    """

    def __init__(self, fd, name):
        self.fd = fd
        self.name = name
        self.pos = 0
        self.error = None

    def __repr__(self):
        return self.name            # what h5py gives as the file's name

    def seek(self, offset, whence=os.SEEK_SET):
        if whence == os.SEEK_SET:
            self.pos = offset
        elif whence == os.SEEK_CUR:
            self.pos += offset
        else:
            self.pos = os.fstat(self.fd).st_size + offset
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, buffer):
        got = os.preadv(self.fd, [buffer], self.pos)
        self.pos += got
        return got

    def read(self, size=-1):
        if size is None or size < 0:
            size = max(os.fstat(self.fd).st_size - self.pos, 0)
        data = os.pread(self.fd, size, self.pos)
        self.pos += len(data)
        return data

    def write(self, data):
        view = memoryview(data).cast("B")
        size = view.nbytes
        done = 0
        while self.error is None and done < size:
            try:
                wrote = os.pwrite(self.fd, view[done:], self.pos + done)
            except InterruptedError:
                continue
            except OSError as exc:
                self.error = exc
                break
            if wrote <= 0:
                self.error = OSError(errno.EIO, "the file took none of %d bytes" % (size - done))
                break
            done += wrote
        self.pos += size
        return size

    def truncate(self, size=None):
        if self.error is None:
            try:
                os.ftruncate(self.fd, self.pos if size is None else size)
            except OSError as exc:
                self.error = exc
        return self.pos if size is None else size

    def flush(self):
        pass

    def failed(self):
        """Raise the kept failure, naming the file."""
        if self.error is not None:
            exc = self.error
            raise OSError(exc.errno or errno.EIO, exc.strerror or str(exc), self.name) from None


def _cloexec():
    return getattr(os, "O_CLOEXEC", 0)


@contextlib.contextmanager
def writing(path, mode="a", fsync=True):
    """An h5py file open for writing, written safely; a context manager.

    Parameters
    ----------
    path : str or os.PathLike
    mode : {"a", "w"}
        "a" adds to the file: an existing one keeps its groups and
        datasets; "w" makes a new file, which replaces one of that name.
    fsync : bool
        Flush a new file to the disk before it takes the name.

    A new file (mode "w", or "a" where there is none) is written into a
    temporary file beside `path` and renamed to `path` only when the block
    ends without an exception, so a full disk or any failure leaves no
    partial file and the old one, if any, untouched. An existing file
    opened with "a" is written in place: after a failure it keeps the
    objects written before the failure, and after a failed write (a full
    disk) it is cut back to its old length, which keeps what it held as
    long as HDF5 had not yet rewritten its index in place (it rewrites it
    when the file is closed, so a failure while the frames are written,
    the usual case, leaves the file as it was); keep a copy of a file
    that matters.

    A failed write is raised as ``OSError`` (e.g. ``ENOSPC``) naming
    `path`; the process goes on safely (HDF5 itself is never left with a
    failed write).
    """
    h5py = _h5py()
    if mode not in ("w", "a"):
        raise ValueError("mode: 'w' or 'a', not %r" % (mode,))
    name = os.fspath(path)
    target = os.path.realpath(name)         # a link is followed: the file it names is written
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise ValueError("%s: not a regular file (an HDF5 file is written as one)" % name)
    if st is not None and mode == "a":
        with _in_place(h5py, name, target, st.st_size) as file:
            yield file
        return
    with _output.replacing(target, fsync, name=name, readable=True) as fd:
        with _opened(h5py, _Sink(fd, name), "w") as file:
            yield file


@contextlib.contextmanager
def _in_place(h5py, name, target, size):
    fd = os.open(target, os.O_RDWR | _cloexec())
    sink = _Sink(fd, name)
    try:
        with _opened(h5py, sink, "r+") as file:
            yield file
    finally:
        if sink.error is not None:
            try:
                os.ftruncate(fd, size)      # what was written after the old end goes
            except OSError:
                pass
        os.close(fd)


@contextlib.contextmanager
def _opened(h5py, sink, mode):
    """The h5py file over `sink`, closed on the way out; the sink's failure is raised before any other."""
    try:
        file = h5py.File(sink, mode)
    except OSError as exc:
        sink.failed()
        raise OSError("%s: cannot be opened as an HDF5 file to write into (%s)" % (sink.name, exc)) from None
    file._tavrix_sink = sink            # for write(), which stops at the first failed write
    try:
        yield file
    except BaseException:
        file.close()
        sink.failed()
        raise
    file.close()
    sink.failed()


def write(path, dataset, frames, compression="bitshuffle-lz4", *, block_size=0, frames_per_chunk=1,
          threads=None, mode="a", overwrite=False, fsync=True):
    """Write frames into an HDF5 dataset, chunks compressed by the library on threads.

    Parameters
    ----------
    path : str, os.PathLike or h5py.Group
        The file, or a file or group open for writing (then `mode` and
        `fsync` are not used and the dataset's name is taken inside it).
    dataset : str or None
        The dataset's path; None for :data:`DEFAULT_DATASET`, which also
        gets the NeXus layout (``NX_class`` NXentry and NXdata on the
        groups, the ``signal`` and ``default`` attributes that lead to it).
    frames : ndarray or iterable of 2-D arrays
        An array is stored with its own shape (2-D for one frame, 3-D for a
        stack), chunked along its first axis; frames given one by one (any
        iterable, e.g. a generator) make a 3-D dataset that grows as they
        arrive, with an unlimited first dimension. Integer or float pixels;
        the dtype (byte order included) is the dataset's.
    compression : {"bitshuffle-lz4", "bitshuffle", "lz4", "lzf", None}
        The filter recorded on the dataset (IDs 32008, 32008, 32004, 32000)
        with the parameters its plugin records; the library codes the
        chunks. bitshuffle needs elements of 1, 2, 4 or 8 bytes.
    block_size : int
        bitshuffle: elements per block; lz4: bytes per block; 0 for the
        filter's own default (recorded as 0, as the plugins do).
    frames_per_chunk : int
        Frames in one chunk (a 2-D dataset is one chunk).
    threads : int, optional
        Threads that compress (default: one per processor, at most 16).
    mode : {"a", "w"}
        "a" (the default) adds the dataset to the file, which keeps its
        other groups and datasets (or makes the file); "w" makes a new
        file, replacing one of that name.
    overwrite : bool
        Replace a dataset of that name (its old space is not given back to
        the file). Without it such a dataset is refused with ``ValueError``
        before anything is written.
    fsync : bool
        Flush a new file to the disk before it takes its name.

    Raises
    ------
    TypeError, ValueError
        For frames or options that cannot be written, and a dataset that
        exists already.
    OSError
        When the file cannot be written (e.g. ``ENOSPC`` on a full disk).

    Notes
    -----
    Chunks are compressed on a pool of threads and written in order with
    HDF5's direct chunk write. A chunk that LZF cannot shrink is stored
    as it is with the filter marked as skipped, as the filter itself does.
    A new file appears only once complete: on any failure no file is left
    (and the one it replaces is kept). What an existing file keeps after a
    failure is said in :func:`writing`.
    """
    h5py = _h5py()
    if compression not in COMPRESSIONS:
        raise ValueError("compression: one of %s, not %r" % (", ".join(map(repr, COMPRESSIONS)), compression))
    codec = _CODECS[compression]
    if not codec.available():
        raise RuntimeError("%s: %s lacks the %s chunk codec" % (compression, _lib.path, compression))
    if mode not in ("w", "a"):
        raise ValueError("mode: 'w' or 'a', not %r" % (mode,))
    if not isinstance(block_size, int) or block_size < 0 or block_size > 0xFFFFFFFF:
        raise ValueError("block_size: 0 or a positive 32-bit number, not %r" % (block_size,))
    if compression in ("bitshuffle", "bitshuffle-lz4") and block_size % 8:
        raise ValueError("block_size: bitshuffle blocks are a multiple of 8 elements, not %d" % block_size)
    if not isinstance(frames_per_chunk, int) or frames_per_chunk < 1:
        raise ValueError("frames_per_chunk: a positive number, not %r" % (frames_per_chunk,))
    first, rest = _frames_source(frames)
    dtype = first.dtype
    _check_dtype(dtype)
    nexus = dataset is None or dataset == DEFAULT_DATASET
    name = DEFAULT_DATASET if dataset is None else dataset
    if rest is None:
        shape = first.shape
        chunks = shape if first.ndim == 2 else (min(frames_per_chunk, max(shape[0], 1)),) + shape[1:]
        maxshape = shape
    else:
        shape = (0,) + first.shape
        chunks = (frames_per_chunk,) + first.shape
        maxshape = (None,) + first.shape
    if any(c == 0 for c in chunks):
        raise ValueError("frames: frames of shape %s hold no pixels" % (first.shape,))
    chunk_nbytes = int(np.prod(chunks)) * dtype.itemsize
    filters = codec.filters(dtype.itemsize, chunk_nbytes, block_size)
    threads = _threads(threads)

    def fill(file):
        sink = getattr(file, "_tavrix_sink", None)
        _make_room(h5py, file, name, overwrite)
        dset = _create(h5py, file, name, shape, maxshape, chunks, dtype, filters)
        if nexus:
            _nexus_groups(file, name.rsplit("/", 1)[1])
        if rest is None:
            pieces = ((a, piece) for a, piece in _chunks_of(first, chunks[0]))
        else:
            counted = []
            pieces = ((a, piece) for a, n, piece in _chunks_from(first, rest, chunks[0], first.shape, dtype)
                      if not counted.append(a + n))
        written = _write_chunks(dset, pieces, codec, dtype.itemsize, block_size, threads, rest is not None,
                                sink.failed if sink is not None else None)
        if rest is not None:
            dset.resize(counted[-1] if counted else 0, axis=0)
        return written

    if isinstance(path, h5py.Group):
        return fill(path)
    with writing(path, mode, fsync) as file:
        return fill(file)


def _make_room(h5py, file, name, overwrite):
    """Refuse an object of that name, or with `overwrite` remove a dataset of that name."""
    if name not in file:
        return
    is_dataset = isinstance(file.get(name), h5py.Dataset)
    if overwrite and is_dataset:
        del file[name]
        return
    raise ValueError("%s: %s exists already (%s)" % (file.file.filename, name, "overwrite=True replaces it"
                                                     if is_dataset else "and is not a dataset"))


def _create(h5py, file, name, shape, maxshape, chunks, dtype, filters):
    """A chunked dataset with `filters` recorded as the plugins record them."""
    parent, _, leaf = name.rstrip("/").rpartition("/")
    if not leaf:
        raise ValueError("dataset: a name is needed, got %r" % (name,))
    group = file.require_group(parent) if parent else file
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk(chunks)
    for fid, params in filters:
        if fid == BITSHUFFLE_FILTER and h5py.h5z.filter_avail(fid):
            # A registered bitshuffle filter puts its version and the element
            # size in front of the block and compression itself when the
            # dataset is made; given all five, it would record eight.
            params = params[3:]
        dcpl.set_filter(fid, _H5Z_FLAG_OPTIONAL, params)
    dims = tuple(h5py.h5s.UNLIMITED if m is None else m for m in maxshape)
    space = h5py.h5s.create_simple(shape, dims)
    if leaf in group:
        raise ValueError("%s: %s exists already" % (file.filename, name))
    dsid = h5py.h5d.create(group.id, leaf.encode(), h5py.h5t.py_create(dtype), space, dcpl=dcpl)
    return h5py.Dataset(dsid)


def _write_chunks(dset, pieces, codec, itemsize, block, threads, grow, check=None):
    """Compress the pieces on threads, write them in order; returns the bytes stored.

    `check`, called after each chunk, raises a failed write: on a full disk
    the rest is neither read nor compressed.
    """
    def encode(piece):
        return codec.encode(address(piece), piece.nbytes, itemsize, block)

    # The dataset's properties are looked up once: each look-up is an HDF5
    # call behind h5py's lock, slow while the coding threads run.
    dsid, rows, rest = dset.id, dset.chunks[0], (0,) * (dset.ndim - 1)
    extent = [dset.shape[0]]

    def store(a, coded):
        data, mask = coded
        if grow and extent[0] < a + rows:
            extent[0] = a + rows
            dset.resize(extent[0], axis=0)
        dsid.write_direct_chunk((a,) + rest, data, mask)
        if check is not None:
            check()
        return len(data)

    written = 0
    if threads == 1:
        for a, piece in pieces:
            written += store(a, encode(piece))
        return written
    pool = _pool(threads)
    pending = collections.deque()
    try:
        for a, piece in pieces:
            pending.append((a, pool.submit(encode, piece)))
            if len(pending) >= 2 * threads:
                a0, f = pending.popleft()
                written += store(a0, f.result())
        while pending:
            a0, f = pending.popleft()
            written += store(a0, f.result())
    finally:
        for _, f in pending:
            f.cancel()
    return written
