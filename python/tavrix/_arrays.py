"""Checks and conversions shared by the wrappers: buffers to addresses, dtypes, sizes."""

import ctypes as _ctypes
import operator
import sys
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


# ---- encoder output straight into a bytes object ---------------------------
#
# An encoder's output is sized from its worst case and is usually much
# shorter. Returning it as ``bytes`` the plain way copies it once more
# (``dst[:n].tobytes()``), which on a large frame costs a good part of the
# encoding itself. On CPython the output is instead written into a fresh,
# still private bytes object of the worst-case size, which is then shrunk in
# place: the allocator gives back the unused tail (a large block shrinks by
# remapping, without a copy). The untouched tail is never faulted in.

_ZERO_COPY_MIN = 1 << 16        # below this the copy costs less than the extra calls
_HUGE_PAGES_MIN = 1 << 22       # from here on, ask for huge pages as numpy does for its arrays
_MADV_HUGEPAGE = 14


def _python_api():
    """The C functions the zero-copy path needs, or None where they are missing."""
    try:
        api = _ctypes.pythonapi
        new = _ctypes.PYFUNCTYPE(_ctypes.c_void_p, _ctypes.c_void_p, _ctypes.c_ssize_t)(
            ("PyBytes_FromStringAndSize", api))
        text = _ctypes.PYFUNCTYPE(_ctypes.c_void_p, _ctypes.c_void_p)(("PyBytes_AsString", api))
        resize = _ctypes.PYFUNCTYPE(_ctypes.c_int, _ctypes.POINTER(_ctypes.c_void_p), _ctypes.c_ssize_t)(
            ("_PyBytes_Resize", api))
        decref = _ctypes.PYFUNCTYPE(None, _ctypes.c_void_p)(("Py_DecRef", api))
    except (AttributeError, OSError, ValueError):
        return None
    return new, text, resize, decref


def _huge_page_advice():
    """madvise(address, length) asking Linux for transparent huge pages, or None.

    numpy gives its large arrays this advice; an output written into a
    bytes object without it takes one page fault per 4 KiB instead of one
    per 2 MiB, which made the encoders' output slower to fill than a numpy
    array (about 1.8 times on a 64 MB frame with huge pages on "madvise").
    """
    if not sys.platform.startswith("linux"):
        return None
    try:
        madvise = _ctypes.CDLL(None, use_errno=True).madvise
    except (AttributeError, OSError):
        return None
    madvise.argtypes = (_ctypes.c_void_p, _ctypes.c_size_t, _ctypes.c_int)
    madvise.restype = _ctypes.c_int
    page = 4096

    def advise(start, length):
        first = (start + page - 1) & ~(page - 1)
        if start + length - first >= page:
            madvise(first, (start + length - first) & ~(page - 1), _MADV_HUGEPAGE)   # only a hint: errors ignored
    return advise


_API = _python_api() if sys.implementation.name == "cpython" else None
_ADVISE = _huge_page_advice() if _API is not None else None


def encoded_bytes(capacity, encode):
    """The first n bytes that ``n = encode(address, capacity)`` writes, as ``bytes``.

    `encode` writes at most `capacity` bytes at `address` and returns how
    many it wrote; it raises for a failure (nothing is returned then). Large
    outputs are written straight into the bytes object (no copy); small ones,
    and Pythons without CPython's C API, go through a numpy buffer.
    """
    if _API is None or capacity < _ZERO_COPY_MIN:
        buffer = np.empty(capacity, np.uint8)
        return buffer[:encode(address(buffer) if capacity else None, capacity)].tobytes()
    new, text, resize, decref = _API
    # The object is referenced only through `slot` until it is complete:
    # shrinking in place needs the one reference there is.
    slot = _ctypes.c_void_p(new(None, capacity))
    try:
        start = text(slot.value)
        if _ADVISE is not None and capacity >= _HUGE_PAGES_MIN:
            _ADVISE(start, capacity)
        written = encode(start, capacity)
        if not 0 <= written <= capacity:
            raise RuntimeError("encoder wrote %d bytes into %d" % (written, capacity))
    except BaseException:
        decref(slot.value)
        raise
    if written != capacity:
        resize(_ctypes.byref(slot), written)     # on failure the object is freed and MemoryError raised
    result = _ctypes.cast(slot, _ctypes.py_object).value    # a second reference ...
    decref(slot.value)                                      # ... and the slot's is dropped
    return result
