"""Checks and conversions shared by the wrappers: buffers to addresses, dtypes, sizes."""

import operator
from ctypes import addressof, c_char

import numpy as np

UINT32_MAX = 0xFFFFFFFF
INT32_MAX = 0x7FFFFFFF


def address(array):
    """The address of an ndarray's first element, as an int.

    ``c_char.from_buffer`` is about three times faster than ``array.ctypes.data``
    but needs a writable, contiguous, non-empty buffer; anything else takes
    the slow way.
    """
    try:
        return addressof(c_char.from_buffer(array))
    except (TypeError, ValueError, BufferError):
        return array.ctypes.data


def source(data, name="data"):
    """(argument, byte count) for passing a bytes-like object to the library, without a copy.

    ``bytes`` go to ctypes as they are (the fastest way); arrays and other
    buffers as the address of their first byte. The caller keeps `data`
    alive during the call.
    """
    if type(data) is bytes:
        return data, len(data)
    if type(data) is np.ndarray:
        if not data.flags.c_contiguous:
            raise ValueError("%s: a C-contiguous array is needed" % name)
        return address(data), data.nbytes
    view = byte_view(data, name)
    return (address(view) if view.size else None), view.size


def byte_view(data, name="data"):
    """A 1-D uint8 view of any bytes-like object, without a copy.

    Raises TypeError for an object without the buffer protocol and
    ValueError for a non-contiguous buffer.
    """
    if isinstance(data, np.ndarray):
        if not data.flags.c_contiguous:
            raise ValueError("%s: a C-contiguous array is needed" % name)
        return data.reshape(-1).view(np.uint8)
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("%s: a bytes-like object is needed, not %s" % (name, type(data).__name__)) from None
    if not view.c_contiguous:
        raise ValueError("%s: a C-contiguous buffer is needed" % name)
    return np.frombuffer(view, dtype=np.uint8) if view.nbytes else np.empty(0, np.uint8)


def native_array(array, name, dtypes=None):
    """`array` as an ndarray in native byte order, checked against `dtypes`.

    Raises TypeError for something that is not an ndarray, for a dtype not in
    `dtypes` and for a non-native byte order.
    """
    if not isinstance(array, np.ndarray):
        raise TypeError("%s: a numpy array is needed, not %s" % (name, type(array).__name__))
    dt = array.dtype
    if not dt.isnative:
        raise TypeError("%s: native byte order is needed, got dtype %s" % (name, dt.str))
    if dtypes is not None and dt not in dtypes:
        raise TypeError("%s: dtype %s is not supported; use one of %s"
                        % (name, dt, ", ".join(str(np.dtype(d)) for d in dtypes)))
    return array


def contiguous(array):
    """`array` itself when C-contiguous, else a C-contiguous copy."""
    return array if array.flags.c_contiguous else np.ascontiguousarray(array)


def shape_tuple(shape):
    """`shape` (an int or a sequence of ints) as a tuple, with its element count."""
    if type(shape) is int and shape >= 0:
        return (shape,), shape
    if isinstance(shape, (int, np.integer)):
        shape = (int(shape),)
    try:
        if isinstance(shape, (str, bytes)):
            raise TypeError
        shape = tuple(operator.index(s) for s in shape)
    except TypeError:
        raise TypeError("shape: an int or a sequence of ints is needed, not %r" % (shape,)) from None
    count = 1
    for s in shape:
        if s < 0:
            raise ValueError("shape: negative dimension in %r" % (shape,))
        count *= s
    return shape, count


def aligned_empty(count, dtype, alignment=16):
    """A 1-D array of `count` elements whose data starts on `alignment` bytes."""
    dtype = np.dtype(dtype)
    nbytes = count * dtype.itemsize
    raw = np.empty(nbytes + alignment, np.uint8)
    offset = (-raw.ctypes.data) % alignment
    return raw[offset:offset + nbytes].view(dtype)


def check_size(nbytes, limit, what):
    if nbytes > limit:
        raise ValueError("%s: %d bytes is more than the library takes in one call (%d)" % (what, nbytes, limit))
