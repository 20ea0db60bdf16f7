"""Frame codecs: CBF byte-offset, LZ4, LZF, zlib, the zero-run packer and the byte shuffle.

Every function here is stateless and thread-safe; the library call runs with
the GIL released, so threads compress and decompress in parallel.
Compressed data are returned as ``bytes``; the output buffer is sized from the
library's bound, so the result is copied once out of it.
"""

import errno as _errno
import ctypes as _ctypes

import numpy as np

from . import _lib
from ._arrays import (INT32_MAX, UINT32_MAX, address, byte_view, check_size, contiguous, encoded_bytes,
                      native_array, shape_tuple, source)

__all__ = ["cbf_compress", "cbf_decompress", "lz4_compress", "lz4_decompress", "lzf_compress",
           "lzf_decompress", "zlib_compress", "zlib_decompress", "zrle_compress", "zrle_decompress",
           "byte_shuffle", "byte_unshuffle"]

CBF_DTYPES = tuple(np.dtype(d) for d in (np.uint32, np.int32, np.uint16, np.int16))
_U8 = np.dtype(np.uint8)


def _frame_bytes(frame, name="frame", dtypes=None):
    """The bytes of an array as a uint8 view (a copy for a non-contiguous array)."""
    frame = contiguous(native_array(frame, name, dtypes))
    return frame.reshape(-1).view(np.uint8)


def _frame_source(frame, dtypes):
    """(address, byte count, element size) of an array (a copy for a non-contiguous one)."""
    if type(frame) is not np.ndarray or frame.dtype not in dtypes or not frame.flags.c_contiguous:
        frame = contiguous(native_array(frame, "frame", dtypes))
    return (address(frame) if frame.size else None), frame.nbytes, frame.dtype.itemsize, frame


# The most bytes each format can make of one input byte: a longer output
# than that from the data given is refused before anything is allocated.
# LZ4 and LZF spend at least a byte per 255 bytes of a match; deflate's
# longest match (258 bytes) in a one-bit code gives at most 1032 bytes a
# byte; a CBF byte-offset stream spends at least one byte on each pixel.
LZ4_MOST_PER_BYTE = 255
LZF_MOST_PER_BYTE = 255
ZLIB_MOST_PER_BYTE = 1032


def _refuse_implausible(codec, srclen, per_byte, nbytes, limit):
    """ValueError unless `nbytes` can come out of `srclen` bytes and fits one library call."""
    if per_byte is not None and nbytes > per_byte * srclen:
        raise ValueError("%s: %d bytes of data cannot decode to %d bytes (at most %d a byte)"
                         % (codec, srclen, nbytes, per_byte))
    if nbytes > limit:
        raise ValueError("%s: %d bytes is more than the library takes in one call (%d)" % (codec, nbytes, limit))


def _target(shape, dtype, out, slack=0, dtypes=None, plausible=None):
    """Where a decoder writes: (result array, address, capacity in bytes, bytes the result needs).

    Without `out` a new array of `shape` and `dtype` (uint8 by default) is
    made, with `slack` spare bytes behind it so that data longer than the
    shape show. With `out` (a C-contiguous writable array) shape and dtype
    are taken from it, and there is no spare room. `plausible(nbytes)`
    raises for a size the data cannot make, before anything is allocated.
    """
    if out is not None:
        native_array(out, "out", dtypes)
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out: a writable C-contiguous array is needed")
        if shape is not None and shape_tuple(shape)[0] != out.shape:
            raise ValueError("out: shape %r, but shape %r was asked for" % (out.shape, shape_tuple(shape)[0]))
        if dtype is not None and np.dtype(dtype) != out.dtype:
            raise TypeError("out: dtype %s, but %s was asked for" % (out.dtype, np.dtype(dtype)))
        if plausible is not None:
            plausible(out.nbytes)
        return out, (address(out) if out.size else None), out.nbytes, out.nbytes
    if shape is None:
        raise TypeError("shape (or out) is needed")
    shape, count = shape_tuple(shape)
    dtype = _U8 if dtype is None else np.dtype(dtype)
    if dtypes is not None and dtype not in dtypes:
        raise TypeError("dtype %s is not supported; use one of %s" % (dtype, ", ".join(map(str, dtypes))))
    if not dtype.isnative:
        raise TypeError("dtype: native byte order is needed, got %s" % dtype.str)
    nbytes = count * dtype.itemsize
    if plausible is not None:
        plausible(nbytes)
    raw = np.empty(nbytes + slack, _U8)
    result = raw[:nbytes].view(dtype).reshape(shape) if slack else raw.view(dtype).reshape(shape)
    return result, address(raw), raw.size, nbytes


def _mismatch(codec, got, want):
    return ValueError("%s: the data decode to %d bytes, but the shape and dtype need %d" % (codec, got, want))


_DECODER_DOC = """Decode {what} into a new array of `shape` and `dtype` (uint8 by default), or into `out`.
{note}
    Parameters
    ----------
    data : bytes-like
        Read in place, without a copy.
    shape : int or tuple of int
        Shape of the result (taken from `out` when given).
    dtype : dtype, optional
        Element type of the result, uint8 by default (taken from `out`).
    out : ndarray, optional
        A C-contiguous writable array to decode into instead of a new one.

    Raises
    ------
    ValueError
        For {damage}, or data whose size does not match shape and dtype;
        before anything is allocated, {plausible}.

    Thread-safe.
    """


def _decoder(name, decode, what, most_per_byte, damage, plausible, note="", slack=0, exact=True,
             limit=UINT32_MAX, empty_output=False):
    """A decoder of one block format into an array, as the four block decoders below are.

    `decode` is the library's call (src, srclen, dst, capacity); it fails by
    its convention in the prototype table. `most_per_byte` bounds the output
    a byte of data can make (None: any); `slack` spare bytes show data that
    decode to more than the shape; without `exact`, a shorter output is not
    told from damage (the zero-run packer's dropped trailing zeros); `limit`
    is the most bytes the library takes in or gives out in one call; with
    `empty_output`, data that decode to nothing are no failure although the
    call's 0 is its failure value (a zlib stream of no bytes).
    """
    def decoder(data, shape=None, dtype=None, out=None):
        src, srclen = source(data)
        check_size(srclen, limit, name)
        result, dst, cap, nbytes = _target(shape, dtype, out, slack=slack, plausible=lambda n: _refuse_implausible(
            name, srclen, most_per_byte, n, limit - slack))
        if nbytes == 0 and srclen == 0:
            return result
        _ctypes.set_errno(0)
        got = decode(src, srclen, dst, cap)
        if got == nbytes == 0 and empty_output:
            return result
        _lib.check(decode, got, "%s: %s, or it decodes to more than %d bytes" % (name, damage, nbytes))
        if got != nbytes:
            raise _mismatch(name, got, nbytes) if exact else ValueError(
                "%s: %s, or it unpacks to more than %d bytes" % (name, damage, nbytes))
        return result

    decoder.__name__ = decoder.__qualname__ = name
    decoder.__doc__ = _DECODER_DOC.format(what=what, note=note, damage=damage, plausible=plausible)
    return decoder


# ---- CBF byte-offset ------------------------------------------------------

def cbf_compress(frame):
    """Encode a frame with the CBF byte-offset scheme.

    Parameters
    ----------
    frame : ndarray of uint32, int32, uint16 or int16, any shape
        The pixels, read in C order. A non-contiguous array is copied first.

    Returns
    -------
    bytes
        The byte-offset stream (no header).

    Raises
    ------
    TypeError
        For another dtype or a non-native byte order.
    ValueError
        For a frame of 2**32 bytes or more.

    Thread-safe.
    """
    src, n, size, keep = _frame_source(frame, CBF_DTYPES)
    if n == 0:
        return b""
    worst = (n // size) * (7 if size == 4 else 3)
    check_size(worst, UINT32_MAX, "cbf_compress")

    def encode(dst, cap):
        written = _lib.KV_CompressCBF(src, n, dst, cap, size)
        return _lib.check(_lib.KV_CompressCBF, written, "cbf_compress: the library failed to encode the frame",
                          RuntimeError)

    result = encoded_bytes(worst, encode)
    del keep
    return result


def cbf_decompress(data, shape=None, dtype=None, out=None):
    """Decode a CBF byte-offset stream.

    Parameters
    ----------
    data : bytes-like
        The stream. Read in place, without a copy.
    shape : int or tuple of int
        Shape of the frame (taken from `out` when given).
    dtype : uint32, int32, uint16 or int16
        Pixel type (taken from `out` when given); 4-byte types decode the
        32-bit stream, 2-byte ones the 16-bit stream.
    out : ndarray, optional
        A C-contiguous writable array of one of those dtypes to decode into
        (no allocation; then a stream holding more pixels than `out` is
        not detected).

    Returns
    -------
    ndarray of `dtype` and `shape` (or `out`)

    Raises
    ------
    TypeError
        For another dtype or an object that is not bytes-like.
    ValueError
        When the stream does not hold exactly the number of pixels of
        `shape` (too few, or more behind them); before anything is
        allocated, for a shape of more pixels than the stream has bytes.

    Thread-safe.
    """
    if out is None and dtype is None:
        raise TypeError("cbf_decompress: dtype (or out) is needed")
    if out is not None and not isinstance(out, np.ndarray):
        raise TypeError("cbf_decompress: out must be a numpy array, not %s" % type(out).__name__)
    src, srclen = source(data)
    size = (out.dtype if out is not None and dtype is None else np.dtype(dtype)).itemsize
    check_size(srclen, INT32_MAX, "cbf_decompress")
    # At least one byte of the stream per pixel, and one pixel of room more.
    plausible = lambda nbytes: _refuse_implausible("cbf_decompress", srclen, size, nbytes,  # noqa: E731
                                                   UINT32_MAX - size)
    result, dst, cap, nbytes = _target(shape, dtype, out, size, CBF_DTYPES, plausible)
    if nbytes == 0 and srclen == 0:
        return result
    # Without out, one element of room more than the shape needs: a stream
    # that fills it holds more pixels than the shape.
    got = _lib.KV_DecompressCBF(src, srclen, dst, cap, size)
    if got != nbytes:
        if got > nbytes:
            raise ValueError("cbf_decompress: the stream holds more pixels than the shape %r" % (result.shape,))
        raise ValueError("cbf_decompress: the stream holds %d pixels, the shape %r needs %d"
                         % (got // size, result.shape, nbytes // size))
    return result


# ---- LZ4 ------------------------------------------------------------------

def lz4_compress(data):
    """Compress into one raw LZ4 block.

    Parameters
    ----------
    data : bytes-like or ndarray
        Read in place; a non-contiguous array is copied first.

    Returns
    -------
    bytes
        The LZ4 block (no frame, no length prefix).

    Thread-safe.
    """
    src = _bytes_of(data)
    check_size(src.size, INT32_MAX - INT32_MAX // 255 - 16, "lz4_compress")
    cap = _lib.KV_CmpBufSzLZ4(src.size)

    def encode(dst, cap):
        written = _lib.KV_CompressLZ4(address(src), src.size, dst, cap)
        return _lib.check(_lib.KV_CompressLZ4, written, "lz4_compress: the library failed to compress %d bytes"
                          % src.size, RuntimeError)

    return encoded_bytes(cap, encode)


lz4_decompress = _decoder(
    "lz4_decompress", _lib.KV_DecompressLZ4, "one raw LZ4 block", LZ4_MOST_PER_BYTE, "a damaged LZ4 block",
    "for a shape of more than 255 bytes per byte of the block (more than LZ4 can make of it)", limit=INT32_MAX)


# ---- LZF ------------------------------------------------------------------

def lzf_compress(data):
    """Compress into LZF data.

    The library's bound is too short for small incompressible blocks; the
    output is then grown to LZF's true worst case and the call repeated.

    Parameters
    ----------
    data : bytes-like or ndarray
        Read in place; a non-contiguous array is copied first.

    Returns
    -------
    bytes
        The LZF data; empty for empty input.

    Thread-safe.
    """
    src = _bytes_of(data)
    n = src.size
    if n == 0:
        return b""
    worst = n + n // 16 + 64  # LZF's real worst case is n + n/32 + 1
    check_size(worst, UINT32_MAX, "lzf_compress")

    def encode(dst, cap):
        written = _lib.KV_CompressLZF(address(src), n, dst, cap)
        if _lib.failed(_lib.KV_CompressLZF, written):
            raise _TooShort()
        return written

    for cap in (max(_lib.KV_CmpBufSzLZF(n), 1), worst):
        try:
            return encoded_bytes(cap, encode)
        except _TooShort:
            pass
    raise RuntimeError("lzf_compress: the library failed to compress %d bytes" % n)


class _TooShort(Exception):
    """LZF's output did not fit the buffer."""


lzf_decompress = _decoder(
    "lzf_decompress", _lib.KV_DecompressLZF, "LZF data", LZF_MOST_PER_BYTE, "damaged or empty LZF data",
    "for a shape of more than 255 bytes per byte of data")


# ---- zlib -----------------------------------------------------------------

def zlib_compress(data, level=-1):
    """Compress into a zlib stream.

    Parameters
    ----------
    data : bytes-like or ndarray
        Read in place; a non-contiguous array is copied first.
    level : int
        -1 (zlib's default) or 0 to 9.

    Raises
    ------
    ValueError
        For a level outside -1..9, or one that is not an int (True included).

    Thread-safe.
    """
    # bool is an int to Python, but True is no compression level.
    if isinstance(level, (bool, np.bool_)) or not isinstance(level, (int, np.integer)) or not -1 <= level <= 9:
        raise ValueError("zlib_compress: level must be -1 or 0..9, not %r" % (level,))
    src = _bytes_of(data)
    check_size(src.size, UINT32_MAX, "zlib_compress")
    cap = _lib.KV_CmpBufSzZLIB(src.size)
    check_size(cap, UINT32_MAX, "zlib_compress")

    def encode(dst, cap):
        written = _lib.KV_CompressZLIB(address(src), src.size, dst, cap, int(level))
        return _lib.check(_lib.KV_CompressZLIB, written, "zlib_compress: the library failed to compress %d bytes"
                          % src.size, RuntimeError)

    return encoded_bytes(cap, encode)


# One spare byte: data longer than the shape then decode past nbytes instead
# of failing as "does not fit" like damage would.
zlib_decompress = _decoder(
    "zlib_decompress", _lib.KV_DecompressZLIB, "a zlib stream", ZLIB_MOST_PER_BYTE, "a damaged or cut zlib stream",
    "for a shape of more than 1032 bytes per byte of the stream (deflate's most)", slack=1, empty_output=True)


# ---- zero-run packer ------------------------------------------------------

def zrle_compress(data):
    """Pack zero runs (a zero byte opens a run code; trailing zeros are dropped).

    Parameters
    ----------
    data : bytes-like or ndarray
        Read in place; a non-contiguous array is copied first.

    Returns
    -------
    bytes
        The packed bytes; empty for empty or all-zero input (the unpacker
        restores trailing zeros from the shape).

    Thread-safe.
    """
    src = _bytes_of(data)
    n = src.size
    cap = n + n // 2 + 2  # above the worst case: the output never fills
    check_size(cap, UINT32_MAX, "zrle_compress")

    def encode(dst, cap):
        left = _lib.KV_CompressZRLE(address(src), n, dst, cap)
        _lib.check(_lib.KV_CompressZRLE, left, "zrle_compress: the library filled an output above the worst case",
                   RuntimeError)
        return cap - left

    return encoded_bytes(cap, encode)


# The packed layout drops a closing run of zeros, so any length up to what
# the library addresses is plausible from any data (an all-zero frame packs
# to nothing): the one limit is the library's.
zrle_decompress = _decoder(
    "zrle_decompress", _lib.KV_DecompressZRLE, "zero-run packed bytes", None, "damaged packed data",
    "for a shape of 2**32 bytes or more", exact=False, note="""
    Trailing zeros dropped by the packer are restored up to the size of
    `shape`, so packed data shorter than the shape cannot be detected.
""")


# ---- byte shuffle ---------------------------------------------------------

def byte_shuffle(array, out=None):
    """Regroup the bytes of an array's elements: byte 0 of every element, then byte 1, ...

    Parameters
    ----------
    array : ndarray, any dtype and shape
        Read in C order; a non-contiguous array is copied first.
    out : ndarray of uint8, optional
        C-contiguous and writable, ``array.nbytes`` long: written instead of
        a new array.

    Returns
    -------
    ndarray of uint8, 1-D, ``array.nbytes`` long (or `out`)
        The shuffled bytes (a bytes-like object). Arrays of one-byte elements
        or fewer than two elements come back as their bytes unchanged.

    Thread-safe.
    """
    src = _frame_bytes(array, "array")
    size = array.dtype.itemsize
    n = src.size
    check_size(n, UINT32_MAX, "byte_shuffle")
    if out is None:
        dst = np.empty(n, _U8)
    else:
        native_array(out, "out", (_U8,))
        if not out.flags.c_contiguous or not out.flags.writeable or out.size != n:
            raise ValueError("out: a writable C-contiguous uint8 array of %d bytes is needed" % n)
        dst = out.reshape(-1)
    if size < 2 or n < 2 * size:
        dst[...] = src
    else:
        _lib.KV_ByteShuffle(address(src), address(dst), n, size)
    return dst if out is None else out


def byte_unshuffle(data, dtype, shape):
    """Undo :func:`byte_shuffle`: rebuild the array from its shuffled bytes.

    Parameters
    ----------
    data : bytes-like
        Shuffled bytes, exactly ``prod(shape) * dtype.itemsize`` of them.
    dtype : dtype
    shape : int or tuple of int

    Returns
    -------
    ndarray of `dtype` and `shape` (always a new array)

    Raises
    ------
    ValueError
        When the size of `data` does not match.

    Thread-safe (numpy only).
    """
    src = byte_view(data)
    dtype = np.dtype(dtype)
    shape, count = shape_tuple(shape)
    size = dtype.itemsize
    if src.size != count * size:
        raise ValueError("byte_unshuffle: %d bytes given, shape %r of %s needs %d"
                         % (src.size, shape, dtype, count * size))
    out = np.empty(shape, dtype)
    flat = out.reshape(-1).view(np.uint8)
    if size < 2 or count < 2:
        flat[...] = src
    else:
        flat.reshape(count, size)[...] = src.reshape(size, count).T
    return out


def _bytes_of(data):
    if isinstance(data, np.ndarray):
        return _frame_bytes(data, "data")
    return byte_view(data)
