"""Packed-pixel conversion: 12-bit and 4-bit pixels, and byte planes of 32-bit words.

The library's fastest kernels want 16-byte aligned buffers and pixel counts
that are multiples of 32; the wrappers arrange both (aligned outputs, a
row kernel of any alignment, numpy for the last few pixels) and never ask
them of the caller. Every function is stateless and thread-safe; the library
call runs with the GIL released.
"""

import numpy as np

from . import _lib
from ._arrays import INT32_MAX, address, aligned_empty, byte_view, contiguous, native_array, shape_tuple, source

__all__ = ["unpack12", "unpack12_into", "unpack4", "split_byte_planes"]

_U16 = np.dtype(np.uint16)


def _packed12_length(count):
    return (3 * count + 1) // 2


def _unpack12_numpy(src, dst):
    """Unpack len(dst) pixels from src (numpy bit operations)."""
    count = dst.size
    if count == 0:
        return
    pad = np.zeros(3 * ((count + 1) // 2), np.uint8)
    pad[:src.size] = src
    b = pad.reshape(-1, 3).astype(np.uint16)
    pairs = np.empty((b.shape[0], 2), np.uint16)
    pairs[:, 0] = b[:, 0] | ((b[:, 1] & 0x0F) << 8)
    pairs[:, 1] = (b[:, 1] >> 4) | (b[:, 2] << 4)
    dst[...] = pairs.reshape(-1)[:count]


def _unpack12_flat(packed, src, out):
    """Unpack out.size pixels of the packed bytes into the 1-D uint16 array out.

    The row kernel with one row takes any alignment and runs as fast as the
    aligned contiguous kernel; numpy does the last count % 8 pixels.
    """
    count = out.size
    bulk = count - count % 8
    if bulk:
        status = _lib.KV_Convert12b16bOfs(src, address(out), bulk, 1, 2 * bulk)
        if status != 0:
            raise RuntimeError("unpack12: the library refused the call (status %d)" % status)
    if bulk < count:
        _unpack12_numpy(byte_view(packed, "packed")[bulk * 3 // 2:], out[bulk:])


def unpack12(packed, shape=None, out=None):
    """Unpack 12-bit pixels (two in three bytes) to uint16.

    Parameters
    ----------
    packed : bytes-like
        ``ceil(3 * prod(shape) / 2)`` bytes; read in place (any alignment).
    shape : int or tuple of int
        Shape of the result (taken from `out` when given).
    out : ndarray of uint16, optional
        C-contiguous and writable: filled instead of a new array.

    Returns
    -------
    ndarray of uint16, `shape` (or `out`)
        Values 0..4095; pixel 2k is the low 12 bits of the little-endian
        24-bit word at byte 3k, pixel 2k + 1 its high 12 bits.

    Raises
    ------
    ValueError
        When the length of `packed` does not match `shape`.

    Thread-safe.
    """
    src, srclen = source(packed, "packed")
    if out is not None:
        native_array(out, "out", (_U16,))
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("unpack12: out must be writable and C-contiguous (see unpack12_into for views)")
        if shape is not None and shape_tuple(shape)[0] != out.shape:
            raise ValueError("unpack12: out has shape %r, not %r" % (out.shape, shape_tuple(shape)[0]))
        shape, count = out.shape, out.size
    elif shape is None:
        raise TypeError("unpack12: shape (or out) is needed")
    else:
        shape, count = shape_tuple(shape)
    if srclen != _packed12_length(count):
        raise ValueError("unpack12: %d packed bytes given, shape %r needs %d"
                         % (srclen, shape, _packed12_length(count)))
    if count > INT32_MAX:
        raise ValueError("unpack12: more than 2**31 - 1 pixels in one call")
    result = np.empty(count, _U16) if out is None else out.reshape(-1)
    _unpack12_flat(packed, src, result)
    return result.reshape(shape) if out is None else out


def unpack12_into(packed, out):
    """Unpack 12-bit pixels row by row into a 2-D uint16 view, in place.

    Parameters
    ----------
    packed : bytes-like
        ``rows * width * 3 / 2`` bytes: the packed rows one after another.
    out : ndarray of uint16, shape (rows, width), writable
        Any view whose elements are adjacent within a row (``out.strides[1]
        == 2``); its row stride (``out.strides[0]``, negative too) is passed
        to the library, so a sub-frame of a larger frame is filled directly.
        Only the ``width`` pixels of each row are written.

    Returns
    -------
    out

    Raises
    ------
    TypeError
        When `out` is not a native uint16 array.
    ValueError
        When `out` is not 2-D, read-only, has gaps inside its rows, or the
        length of `packed` does not match its shape.

    Notes
    -----
    For a width that is not a multiple of 8 the rows are unpacked into a
    temporary array first and copied into `out`.

    Thread-safe (on separate outputs).
    """
    native_array(out, "out", (_U16,))
    if out.ndim != 2:
        raise ValueError("unpack12_into: out must be 2-D, not %d-D" % out.ndim)
    if not out.flags.writeable:
        raise ValueError("unpack12_into: out is read-only")
    rows, width = out.shape
    src = byte_view(packed, "packed")
    if src.size != _packed12_length(rows * width):
        raise ValueError("unpack12_into: %d packed bytes given, out of shape %r needs %d"
                         % (src.size, out.shape, _packed12_length(rows * width)))
    if rows == 0 or width == 0:
        return out
    if out.strides[1] != 2 and width > 1:
        raise ValueError("unpack12_into: the pixels of a row must be adjacent (strides[1] == 2, "
                         "got %d)" % out.strides[1])
    stride = out.strides[0]
    if width % 8 or abs(stride) > INT32_MAX or width > INT32_MAX or rows > INT32_MAX:
        out[...] = unpack12(packed, (rows, width))
        return out
    status = _lib.KV_Convert12b16bOfs(source(packed, "packed")[0], out.ctypes.data, width, rows, stride)
    if status != 0:
        raise RuntimeError("unpack12_into: the library refused the call (status %d)" % status)
    return out


def unpack4(packed, shape=None):
    """Unpack 4-bit pixels (two per byte, low nibble first) to a new uint8 array.

    Parameters
    ----------
    packed : bytes-like
        The packed bytes; read in place when 16-byte aligned, else copied
        to an aligned buffer first.
    shape : int or tuple of int, optional
        Shape of the result, ``2 * len(packed)`` pixels; 1-D by default.

    Returns
    -------
    ndarray of uint8
        Values 0..15.

    Raises
    ------
    ValueError
        When `shape` does not hold ``2 * len(packed)`` pixels.

    Thread-safe.
    """
    src = byte_view(packed, "packed")
    count = 2 * src.size
    if shape is None:
        shape = (count,)
    shape, want = shape_tuple(shape)
    if want != count:
        raise ValueError("unpack4: %d packed bytes hold %d pixels, shape %r needs %d"
                         % (src.size, count, shape, want))
    out = aligned_empty(count, np.uint8)
    bulk = min(count - count % 32, INT32_MAX - 31)
    if bulk:
        if address(src) % 16:
            src = _aligned_copy(src)
        status = _lib.KV_Convert4b8b(address(src), address(out), bulk)
        if status != 0:
            raise RuntimeError("unpack4: the library refused the call (status %d)" % status)
    rest = src[bulk // 2:]
    out[bulk::2] = rest & 0x0F
    out[bulk + 1::2] = rest >> 4
    return out.reshape(shape)


def split_byte_planes(words):
    """Split 32-bit words into their four byte planes.

    Parameters
    ----------
    words : ndarray with 4-byte elements (uint32, int32, float32), any shape
        Read in C order; copied first when not C-contiguous or not 16-byte
        aligned.

    Returns
    -------
    ndarray of uint8, shape (4, words.size)
        Row j holds byte j (j = 0 least significant) of every word: the
        byte shuffle of 4-byte elements.

    Thread-safe.
    """
    native_array(words, "words")
    if words.dtype.itemsize != 4:
        raise TypeError("split_byte_planes: 4-byte elements are needed, got dtype %s" % words.dtype)
    src = contiguous(words).reshape(-1).view(np.uint8)
    count = words.size
    bulk = min(count - count % 16, (INT32_MAX // 64) * 16)
    out = aligned_empty(4 * count, np.uint8).reshape(4, count)
    if bulk:
        if address(src) % 16:
            src = _aligned_copy(src)
        if bulk == count:
            target = out
        else:
            target = aligned_empty(4 * bulk, np.uint8)
        status = _lib.KV_Shuffle32Bit(address(src), address(target), 4 * bulk)
        if status != 0:
            raise RuntimeError("split_byte_planes: the library refused the call (status %d)" % status)
        if target is not out:
            out[:, :bulk] = target.reshape(4, bulk)
    if bulk < count:
        out[:, bulk:] = src[4 * bulk:].reshape(-1, 4).T
    return out


def _aligned_copy(src):
    copy = aligned_empty(src.size, np.uint8)
    copy[...] = src
    return copy
