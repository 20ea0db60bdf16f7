"""CBF files: one frame of detector counts behind a text header.

A CBF file holds a CIF text header (``###CBF: VERSION 1.5``, a ``data_``
block, the detector's own header text in ``_array_data.header_contents``)
and one binary section. The section opens with the MIME boundary
``--CIF-BINARY-FORMAT-SECTION--``, carries MIME fields (the conversion, the
element type, the sizes, ``Content-MD5``), a blank line and the four-byte
start mark ``0C 1A 04 D5``, then ``X-Binary-Size`` bytes of byte-offset
code, padding, and the closing boundary.

Supported: the ``x-CBF_BYTE_OFFSET`` conversion of signed and unsigned 32-
and 16-bit little-endian integers in one two-dimensional section.

The byte-offset code
--------------------
The library codes and decodes the file format's byte-offset code in full
(``KV_EncodeByteOffset``, ``KV_DecodeByteOffset``): one-, three-, seven- and
fifteen-byte codes at both element widths, each element's exact difference
to the one before it. This module holds the file format only.

Exactly ``X-Binary-Size`` bytes must decode to exactly
``X-Binary-Number-of-Elements`` elements; how that is checked is said in
:func:`_decode`.
"""

import base64
import concurrent.futures
import ctypes
import errno
import hashlib
import os
import re
import threading

import numpy as np

from . import _lib, _output

__all__ = ["CbfImage", "read", "read_header", "decode", "write", "encode", "ELEMENT_TYPES",
           "Parameter", "header_parameters"]

BOUNDARY = b"--CIF-BINARY-FORMAT-SECTION--"
# The opening boundary line (the closing one ends in "----").
_OPENING = re.compile(re.escape(BOUNDARY) + rb"[ \t]*\r?\n")
START_MARK = b"\x0c\x1a\x04\xd5"
PADDING = 4095
_CLOSING = b"\r\n" + BOUNDARY + b"--\r\n;\r\n\r\n"

#: X-Binary-Element-Type text of every supported numpy dtype.
ELEMENT_TYPES = {
    np.dtype(np.int32): "signed 32-bit integer",
    np.dtype(np.uint32): "unsigned 32-bit integer",
    np.dtype(np.int16): "signed 16-bit integer",
    np.dtype(np.uint16): "unsigned 16-bit integer",
}
_DTYPES = {text: dtype for dtype, text in ELEMENT_TYPES.items()}

# The decoder counts elements in a uint32 byte count and at most 0x3FFFFFFF
# elements per call; the source length is a signed 32-bit number.
_MAX_ELEMENTS = 0x3FFFFFFF - 1
_MAX_BINARY = 0x7FFFFFFF

# The first block of a file read by read_header; grown until the start mark.
_HEADER_CHUNK = 16384
_HEADER_LIMIT = 1 << 24


class CbfImage:
    """One frame read from a CBF file.

    Attributes
    ----------
    data : ndarray, 2-D, int32, uint32, int16 or uint16
        The pixels, shape (second dimension, fastest dimension).
    parameters : dict of str to Parameter
        The ``# key value`` lines of the detector's header text as numbers
        with units (exposure time, wavelength, distance, beam centre, pixel
        size, ...); see :func:`header_parameters`.
    header : dict of str
        ``_array_data.header_convention`` when the file has one,
        ``_array_data.header_contents`` always (an empty text when the file
        has none), then every MIME field of the binary section as written
        (values stripped, surrounding double quotes removed).
    """

    __slots__ = ("data", "header", "_parameters")

    def __init__(self, data, header):
        self.data = data
        self.header = header

    @property
    def parameters(self):
        """The numbers of the detector's header text, by name (see :func:`header_parameters`).

        Parsed from ``header["_array_data.header_contents"]`` on first use
        and kept; empty when the file has no such text.
        """
        try:
            return self._parameters
        except AttributeError:
            self._parameters = header_parameters(self.header.get("_array_data.header_contents", ""))
            return self._parameters

    def __repr__(self):
        return "CbfImage(shape=%s, dtype=%s)" % (self.data.shape, self.data.dtype)


class _Section:
    """Where the binary section lies and what its fields say."""

    __slots__ = ("header", "start", "size", "dtype", "shape", "md5", "padding", "where")


# ---- reading ------------------------------------------------------------

def read(path, verify=False):
    """Read a CBF file.

    Parameters
    ----------
    path : str or os.PathLike
    verify : bool or "present"
        Also check the binary data against the ``Content-MD5`` field. It
        costs more than the decoding, so it is off by default. True refuses
        a file without the field; "present" checks it where the file has
        one.

    Returns
    -------
    CbfImage

    Raises
    ------
    ValueError
        For a feature that is not supported (another conversion, 64-bit or
        real elements, big-endian order, several binary sections, more than
        two dimensions) the message names it; for a damaged file (cut short,
        sizes that disagree with each other or with the data, garbage in the
        header, an MD5 mismatch) it says what is wrong and at which byte.
    OSError
        When the file cannot be read.

    Notes
    -----
    The header is read first: a file that does not start as a CBF file,
    whose binary section is not found in its first 16 MiB, or whose length
    disagrees with the sizes its header gives (shorter than the data, or
    more than 1 MiB longer than the data and padding) is refused before
    the rest is read, as is anything but a regular file (a pipe, a device).
    Then the file is read into memory once and the pixels decoded from it
    straight into the returned array (a view of a buffer one element
    longer: the room that shows surplus data). 16-bit frames whose data
    hold seven-byte codes go through a 32-bit scratch array instead.
    Thread-safe: the decoder keeps no state and releases the GIL.
    """
    where = os.fspath(path)
    with _open_regular(path) as f:
        length = os.fstat(f.fileno()).st_size
        sec = _locate(_read_head(f), where, whole=False, length=length)
        _check_length(sec, length)
        f.seek(0)
        buf = f.read(length)
    return decode(buf, verify=verify, source=where)


# Bytes a file may hold behind its binary data and the padding its header
# declares: the closing boundary and what writers add after it.
_TRAILER_LIMIT = 1 << 20


def _open_regular(path):
    """The file opened for reading; ValueError for a pipe, a device or a folder (which have no length)."""
    if os.path.exists(path) and not os.path.isfile(path):
        raise ValueError("%s: not a regular file; a CBF file is read from a file" % os.fspath(path))
    return open(path, "rb")


def _read_head(f):
    """The first bytes of a file, up to its start mark (at most _HEADER_LIMIT, less for what is no CBF file)."""
    buf = b""
    while len(buf) < _HEADER_LIMIT:
        more = f.read(max(_HEADER_CHUNK, len(buf)))
        buf += more
        if not buf.startswith(b"###CBF"[:len(buf)]) or not more:
            break
        if buf.find(START_MARK, max(0, len(buf) - len(more) - 3)) >= 0:
            break
    return buf


def _check_length(sec, length):
    """The file's length against the sizes in its header, before the data are read."""
    end = sec.start + sec.size
    if length < end:
        raise _fail(sec, "file cut short: X-Binary-Size is %d bytes but only %d follow the start mark"
                    % (sec.size, length - sec.start), length)
    if length > end + sec.padding + _TRAILER_LIMIT:
        raise _fail(sec, "the file is %d bytes, but its header accounts for %d (binary data ending at byte %d, "
                    "padding %d) and more than %d bytes follow them"
                    % (length, end + sec.padding, end, sec.padding, _TRAILER_LIMIT))


def decode(buf, verify=False, source="<bytes>"):
    """Decode a whole CBF file held in a bytes object; see :func:`read`.

    ``source`` names the data in error messages.
    """
    if not isinstance(buf, bytes):
        buf = bytes(buf)
    sec = _locate(buf, source, whole=True)
    if verify and (verify != "present" or sec.md5 is not None):
        _verify_md5(buf, sec)
    flat = _decode(buf, sec)
    return CbfImage(flat.reshape(sec.shape), sec.header)


def read_header(path):
    """The header of a CBF file without decoding its pixels.

    Reads the file only up to the start of the binary data and checks the
    fields as :func:`read` does (the data and its size are not checked).

    Returns
    -------
    dict of str
        As :attr:`CbfImage.header`.
    """
    with _open_regular(path) as f:
        buf = _read_head(f)
        length = os.fstat(f.fileno()).st_size
    return _locate(buf, os.fspath(path), whole=False, length=length).header


def _fail(sec_or_where, what, offset=None):
    where = sec_or_where if isinstance(sec_or_where, str) else sec_or_where.where
    at = "" if offset is None else " (byte %d)" % offset
    return ValueError("%s: %s%s" % (where, what, at))


def _unsupported(where, what):
    return ValueError("%s: not supported: %s" % (where, what))


def _locate(buf, where, whole, length=None):
    """Parse the text and MIME header; check every field the decoder needs.

    `length`: the file's length when `buf` is only its head (else len(buf)).
    """
    if not buf.startswith(b"###CBF"):
        raise _fail(where, "not a CBF file: it does not start with ###CBF", 0)
    opening = _OPENING.search(buf)
    if opening is None:
        raise _fail(where, "no binary section (no %s line)" % BOUNDARY.decode())
    header = _cif_fields(buf[:opening.start()], where)
    fields, start = _mime_fields(buf, opening.end(), where)
    header.update(fields)

    sec = _Section()
    sec.where = where
    sec.header = header
    sec.start = start
    _check_fields(sec, fields, start, len(buf) if whole else length)
    if whole:
        _check_extent(buf, sec)
    return sec


def _cif_value(text, name):
    """The value of a CIF data name in the text header, or None.

    A value is a text field (from a line opening with ';' to the next such
    line, without the line ends that frame it), a quoted string or a word.
    """
    m = re.search(rb"(?m)^[ \t]*" + re.escape(name) + rb"(?=\s)", text)
    if m is None:
        return None
    pos = m.end()
    rest = text[pos:]
    stripped = rest.lstrip(b" \t")
    if stripped[:1] in (b"\r", b"\n") or not stripped:
        # The value starts on a later line: a text field or a word there.
        body = rest.lstrip()
        line_start = len(rest) - len(body)
        if body.startswith(b";") and (line_start == 0 or rest[line_start - 1:line_start] == b"\n"):
            inner = body[1:]
            end = re.search(rb"(\r?\n);", inner)
            if end is None:
                raise ValueError("the text field of %s has no closing ';' line" % name.decode())
            value = inner[:end.start()]
            if value.startswith(b"\r\n"):
                value = value[2:]
            elif value.startswith(b"\n"):
                value = value[1:]
            return value
        stripped = body
    if stripped[:1] in (b'"', b"'"):
        q = stripped[:1]
        end = stripped.find(q, 1)
        if end < 0:
            raise ValueError("the quoted value of %s is not closed" % name.decode())
        return stripped[1:end]
    word = re.match(rb"\S*", stripped).group(0)
    return word


def _cif_fields(text, where):
    header = {}
    for name in (b"_array_data.header_convention", b"_array_data.header_contents"):
        try:
            value = _cif_value(text, name)
        except ValueError as exc:
            raise _fail(where, str(exc)) from None
        if value is not None:
            header[name.decode()] = value.decode("utf-8", "replace")
    # The key is always there, so that header_contents passes from a file
    # read to one written whatever wrote the first.
    header.setdefault("_array_data.header_contents", "")
    return header


_FIELD_NAME = re.compile(rb"[!-9;-~]+\Z")


def _mime_fields(buf, pos, where):
    """MIME fields from pos to the blank line; returns (fields, data start)."""
    fields = {}
    last = None
    while True:
        eol = buf.find(b"\n", pos)
        if eol < 0:
            raise _fail(where, "file cut short in the binary section's MIME header", pos)
        line = buf[pos:eol]
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line:
            pos = eol + 1
            break
        if line[:1] in (b" ", b"\t"):
            if last is None:
                raise _fail(where, "garbage in the MIME header: a continuation line opens it", pos)
            fields[last] = (fields[last] + " " + line.strip().decode("latin-1")).strip()
        else:
            name, colon, value = line.partition(b":")
            name = name.strip()
            if not colon or not _FIELD_NAME.match(name):
                raise _fail(where, "garbage in the MIME header: %r is no field" % line[:60].decode("latin-1"),
                            pos)
            last = name.decode("ascii")
            if last in fields:
                raise _fail(where, "the MIME field %s appears twice" % last, pos)
            fields[last] = value.strip().decode("latin-1")
        pos = eol + 1
    if buf[pos:pos + 4] != START_MARK:
        if len(buf) < pos + 4:
            raise _fail(where, "file cut short before the binary data", pos)
        raise _fail(where, "no start mark 0C 1A 04 D5 after the MIME header", pos)
    for name, value in fields.items():
        if name.startswith("X-Binary") and len(value) >= 2 and value[0] == value[-1] == '"':
            fields[name] = value[1:-1]
    return fields, pos + 4


def _int_field(sec, fields, name, required=True, default=None):
    value = fields.get(name)
    if value is None:
        if required:
            raise _fail(sec, "the MIME field %s is missing" % name)
        return default
    if not re.fullmatch(r"[0-9]{1,12}", value):
        raise _fail(sec, "%s is not a size: %r" % (name, value))
    return int(value)


def _check_fields(sec, fields, start, length):
    where = sec.where
    ctype = fields.get("Content-Type")
    if ctype is None:
        raise _fail(sec, "the MIME field Content-Type is missing")
    m = re.search(r'conversions\s*=\s*"?([^";\s]*)"?', ctype)
    conversion = m.group(1) if m else "none"
    if conversion != "x-CBF_BYTE_OFFSET":
        raise _unsupported(where, "the conversion %r (only x-CBF_BYTE_OFFSET is)" % conversion)
    encoding = fields.get("Content-Transfer-Encoding", "BINARY")
    if encoding.upper() != "BINARY":
        raise _unsupported(where, "the transfer encoding %r (only BINARY is)" % encoding)
    order = fields.get("X-Binary-Element-Byte-Order", "LITTLE_ENDIAN")
    if order != "LITTLE_ENDIAN":
        raise _unsupported(where, "the byte order %r (only LITTLE_ENDIAN is)" % order)
    etype = fields.get("X-Binary-Element-Type")
    if etype is None:
        raise _fail(sec, "the MIME field X-Binary-Element-Type is missing")
    if etype not in _DTYPES:
        if "64-bit" in etype:
            raise _unsupported(where, "64-bit elements (%r)" % etype)
        raise _unsupported(where, "the element type %r" % etype)
    sec.dtype = _DTYPES[etype]
    sec.size = _int_field(sec, fields, "X-Binary-Size")
    count = _int_field(sec, fields, "X-Binary-Number-of-Elements")
    fastest = _int_field(sec, fields, "X-Binary-Size-Fastest-Dimension")
    second = _int_field(sec, fields, "X-Binary-Size-Second-Dimension", required=False, default=1)
    third = _int_field(sec, fields, "X-Binary-Size-Third-Dimension", required=False, default=1)
    if third != 1:
        raise _unsupported(where, "three-dimensional data (X-Binary-Size-Third-Dimension %d)" % third)
    if fastest * second != count:
        raise _fail(sec, "X-Binary-Number-of-Elements %d is not X-Binary-Size-Fastest-Dimension %d "
                    "times X-Binary-Size-Second-Dimension %d" % (count, fastest, second))
    # Sizes the file cannot hold are damage, whatever the decoder's limits:
    # every element takes at least one byte of code.
    if count > sec.size:
        raise _fail(sec, "%d elements cannot be coded in X-Binary-Size %d bytes" % (count, sec.size), start)
    if length is not None and start + sec.size > length:
        raise _fail(sec, "file cut short: X-Binary-Size is %d bytes but only %d follow the start mark"
                    % (sec.size, max(length - start, 0)), length)
    if count > _MAX_ELEMENTS or sec.size > _MAX_BINARY:
        raise _unsupported(where, "a frame of %d elements in %d bytes (the decoder takes at most %d "
                           "elements and %d bytes)" % (count, sec.size, _MAX_ELEMENTS, _MAX_BINARY))
    sec.shape = (second, fastest)
    sec.padding = _int_field(sec, fields, "X-Binary-Size-Padding", required=False, default=0)
    sec.md5 = fields.get("Content-MD5")


def _check_extent(buf, sec):
    """The binary data, its padding and the closing boundary are all there."""
    end = sec.start + sec.size
    if len(buf) < end:
        raise _fail(sec, "file cut short: X-Binary-Size is %d bytes but only %d follow the start mark"
                    % (sec.size, len(buf) - sec.start), len(buf))
    if len(buf) < end + sec.padding:
        raise _fail(sec, "file cut short in the padding after the binary data", len(buf))
    closing = buf.find(BOUNDARY, end)
    if closing < 0:
        raise _fail(sec, "file cut short: no closing boundary after the binary data", end)
    after = closing + len(BOUNDARY)
    if _OPENING.search(buf, after) or buf.find(START_MARK, after) >= 0:
        raise _unsupported(sec.where, "several binary sections in one file")


def _verify_md5(buf, sec):
    if sec.md5 is None:
        raise _fail(sec, "no Content-MD5 field to verify the data with")
    digest = hashlib.md5(memoryview(buf)[sec.start:sec.start + sec.size]).digest()
    expected = base64.b64encode(digest).decode("ascii")
    if expected != sec.md5:
        raise _fail(sec, "Content-MD5 mismatch: the field says %s, the %d bytes of binary data give %s"
                    % (sec.md5, sec.size, expected), sec.start)


def _decode(buf, sec):
    """Decode the binary data into a flat array of sec.dtype.

    Exactly ``X-Binary-Size`` bytes must hold exactly
    ``X-Binary-Number-of-Elements`` codes: the library's decoder stops
    after the last element and says where its code ends, which must be the
    stated size; a shortfall and a code cut off by the end are refused.
    """
    n = sec.shape[0] * sec.shape[1]
    size = sec.size
    start = sec.start
    if n == 0 or size == 0 or n > size:
        # Every element takes a byte at least: checked before the result is
        # allocated, so that a damaged size field cannot ask for gigabytes.
        if n or size:
            raise _fail(sec, "%d elements cannot be coded in X-Binary-Size %d bytes" % (n, size), start)
        return np.empty(0, sec.dtype)
    src = np.frombuffer(buf, np.uint8, count=size, offset=start)
    out = np.empty(n, sec.dtype)
    consumed = ctypes.c_uint64()
    got = _lib.KV_DecodeByteOffset(src.ctypes.data, size, out.ctypes.data, n, out.itemsize,
                                   ctypes.byref(consumed))
    if got < 0:
        raise _fail(sec, "the byte-offset decoder refused the data (status %d)" % got, start)
    if got < n:
        inside = consumed.value < size
        raise _fail(sec, "the binary data end after %d of %d elements%s (cut short, or X-Binary-Size "
                    "too small)" % (got, n, ", inside a code" if inside else ""), start + consumed.value)
    if consumed.value != size:
        raise _fail(sec, "the binary data hold more than the %d elements the header gives, or X-Binary-Size "
                    "%d is larger than the coded data (%d bytes of codes)" % (n, size, consumed.value),
                    start + consumed.value)
    return out


# ---- header parameters --------------------------------------------------

# Factors to SI of the units the header lines use, by kind.
_UNITS = {
    "length": {"m": 1.0, "cm": 1e-2, "mm": 1e-3, "um": 1e-6, "micron": 1e-6, "nm": 1e-9, "A": 1e-10},
    "time": {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9},
    "angle": {"deg": 1.0, "rad": 180.0 / 3.141592653589793},
    "energy": {"eV": 1.0, "keV": 1e3},
}
_UNIT_KIND = {unit: kind for kind, units in _UNITS.items() for unit in units}
_UNIT_SPELLINGS = {"deg.": "deg", "degrees": "deg", "sec": "s", "sec.": "s", "pixel": "pixels",
                   "Angstrom": "A", "Angstroms": "A", "Ang": "A", "µm": "um"}


class Parameter(tuple):
    """One number (or a tuple of numbers) of the header with its unit.

    ``value`` is a float, a tuple of floats (``Beam_xy (1024.5, 1100.2)``,
    ``Pixel_size 172e-6 m x 172e-6 m``) or, for a line that holds no
    number, its text; ``unit`` is the unit as written ("s", "m", "A",
    "pixels", "deg", ...; "" for none; None for text).
    """

    __slots__ = ()

    def __new__(cls, value, unit):
        return tuple.__new__(cls, (value, unit))

    value = property(lambda self: self[0])
    unit = property(lambda self: self[1])

    def to(self, unit):
        """The value in another unit of the same kind (length, time, angle, energy).

        Raises ValueError when the two units are not of one known kind.
        """
        kind = _UNIT_KIND.get(self.unit)
        if kind is None or _UNIT_KIND.get(unit) != kind:
            raise ValueError("cannot express %r %s in %s" % (self.value, self.unit, unit))
        factor = _UNITS[kind][self.unit] / _UNITS[kind][unit]
        if isinstance(self.value, tuple):
            return tuple(v * factor for v in self.value)
        return self.value * factor

    def __repr__(self):
        return "Parameter(%r, %r)" % (self.value, self.unit)


_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_WORD_UNIT = r"[A-Za-zµ][A-Za-zµ.]*"
# "# Silicon sensor, thickness 0.000450 m": the one common line whose name is not its first word.
_SENSOR_LINE = re.compile(r"#\s*([A-Za-z]+)\s+sensor,\s*thickness\s+(.*?)\s*\Z")
_HEADER_LINE = re.compile(r"#?\s*([A-Za-z][A-Za-z0-9_/\-]*)\s*(?:[:=]\s*|\s+)(.*?)\s*\Z")
_TUPLE_VALUE = re.compile(r"\(\s*(%s(?:\s*,\s*%s)*)\s*\)\s*(%s)?\Z" % (_NUMBER, _NUMBER, _WORD_UNIT))
_PRODUCT_VALUE = re.compile(r"(%s)\s*(%s)?((?:\s+x\s+%s\s*(?:%s)?)*)\Z" % (_NUMBER, _WORD_UNIT, _NUMBER, _WORD_UNIT))
_PRODUCT_TERM = re.compile(r"x\s+(%s)\s*(%s)?" % (_NUMBER, _WORD_UNIT))


def _unit(text):
    if not text:
        return ""
    return _UNIT_SPELLINGS.get(text, text.rstrip(".") if text.rstrip(".") in _UNIT_KIND else text)


def _parameter(text):
    """A Parameter of one line's value text: numbers with a unit, or the text itself."""
    m = _TUPLE_VALUE.match(text)
    if m:
        return Parameter(tuple(float(v) for v in m.group(1).split(",")), _unit(m.group(2)))
    m = _PRODUCT_VALUE.match(text)
    if m:
        first, unit = float(m.group(1)), _unit(m.group(2))
        terms = _PRODUCT_TERM.findall(m.group(3))
        if not terms:
            return Parameter(first, unit)
        units = {unit} | {_unit(u) or unit for _, u in terms}
        if len(units) == 1:
            return Parameter((first,) + tuple(float(v) for v, _ in terms), unit)
    return Parameter(text, None)


def header_parameters(text):
    """The ``# key value`` lines of a detector's header text, as numbers with units.

    Each line ``# Name value [unit]`` (also ``# Name: value`` and
    ``# Name = value``) gives ``{"Name": Parameter(value, unit)}``, e.g.::

        # Exposure_time 0.1 s                 Parameter(0.1, 's')
        # Wavelength 1.0332 A                 Parameter(1.0332, 'A')
        # Beam_xy (1024.5, 1100.2) pixels     Parameter((1024.5, 1100.2), 'pixels')
        # Pixel_size 172e-6 m x 172e-6 m      Parameter((0.000172, 0.000172), 'm')
        # Start_angle 10.0000 deg.            Parameter(10.0, 'deg')
        # Oscillation_axis X, CW              Parameter('X, CW', None)
        # Silicon sensor, thickness 0.00045 m "Sensor_material": Parameter('Silicon', None),
                                              "Sensor_thickness": Parameter(0.00045, 'm')

    A value that is not numbers with one unit is kept as its text (unit
    None); a line without a name (a date, free text) is left out. Names
    are kept as written; a name that appears twice keeps its first value.

    Parameters
    ----------
    text : str
        The contents of ``_array_data.header_contents``.

    Returns
    -------
    dict of str to Parameter
    """
    found = {}
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("#"):
            continue
        sensor = _SENSOR_LINE.match(line)
        if sensor:
            found.setdefault("Sensor_material", Parameter(sensor.group(1), None))
            found.setdefault("Sensor_thickness", _parameter(sensor.group(2)))
            continue
        m = _HEADER_LINE.match(line)
        if m is None or not m.group(2):
            continue
        found.setdefault(m.group(1), _parameter(m.group(2)))
    return found


# ---- writing ------------------------------------------------------------



def write(path, data, header_contents="", convention=None, fsync=True):
    """Write one frame as a CBF file, atomically.

    Parameters
    ----------
    path : str or os.PathLike
    data : array_like, 2-D, int32, uint32, int16 or uint16
        The pixels, shape (slow, fast). Any strides and byte order; a copy
        is made when the array is not C-contiguous in native order. 16-bit
        frames are widened to 32 bits piece by piece for the coder.
    header_contents : str or None
        The detector's header text, stored in ``_array_data.header_contents``
        (as UTF-8). No line of it may begin with ';'. None: no contents (the
        item is left out; reading gives an empty text).
    convention : str, optional
        ``_array_data.header_convention`` (e.g. ``"SYNTHETIC_1.0"``): one word.
    fsync : bool
        Flush the file to the disk before it takes the final name, so that
        not even a system crash leaves a partial file under it.

    Raises
    ------
    ValueError, TypeError
        For data or text that cannot be written; nothing is written then.
    OSError
        When the file cannot be written; the temporary file is removed and
        a file of the same name written before is left as it was.

    Notes
    -----
    The frame is coded in pieces on a pool of threads while the MD5 runs
    over the pieces done, and the coded pieces are written while the MD5
    still runs; the whole file is written under a temporary name in the
    same folder (mode 0666 less the umask, or the mode of the file it
    replaces), then renamed to ``path``. A ``path`` that is a device or a
    FIFO is written into directly, in order (renaming would replace it);
    its write errors, e.g. ENOSPC, are raised as OSError. Thread-safe.
    """
    path = os.fspath(path)
    arr = _frame(data)
    text = _header_text(arr, header_contents, convention, os.path.basename(path))
    pieces, digest = _coded(arr, _pool("md5").submit)
    size = sum(p.size for p in pieces)
    # The header's length is known before its Content-MD5 (always 24
    # characters): the binary goes to the file while the MD5 still runs.
    binary_at = len(text) + len(_mime_text(arr, size, "=" * 24)) + len(START_MARK)

    def fill(fd):
        offset = binary_at
        for piece in pieces:
            offset = _write_at(fd, piece, offset)
        _write_at(fd, bytes(PADDING) + _CLOSING, offset)
        _write_at(fd, text + _mime_text(arr, size, digest.result()) + START_MARK, 0)

    def stream(fd):
        # A device or pipe takes the file in order: the header waits for the MD5.
        _output.write_all(fd, text + _mime_text(arr, size, digest.result()) + START_MARK)
        for piece in pieces:
            _output.write_all(fd, piece)
        _output.write_all(fd, bytes(PADDING) + _CLOSING)
    _output.write_file(path, fill, stream, fsync)


def encode(data, header_contents="", convention=None, name="image"):
    """The bytes of a CBF file of one frame; see :func:`write`."""
    arr = _frame(data)
    text = _header_text(arr, header_contents, convention, name)
    pieces, size, digest = _encode(arr)
    return b"".join([text, _mime_text(arr, size, digest), START_MARK] + pieces + [bytes(PADDING), _CLOSING])


def _frame(data):
    arr = np.asarray(data)
    if arr.ndim != 2:
        raise ValueError("a CBF frame is a 2-D array; got %d dimensions" % arr.ndim)
    native = arr.dtype.newbyteorder("=")
    if native not in ELEMENT_TYPES:
        raise TypeError("a CBF frame holds int32, uint32, int16 or uint16 pixels; got %s" % arr.dtype)
    if arr.size > _MAX_ELEMENTS:
        raise ValueError("a frame of %d elements is too large for the coder" % arr.size)
    return np.ascontiguousarray(arr, dtype=native)


def _header_text(arr, header_contents, convention, name):
    if header_contents is not None and not isinstance(header_contents, str):
        raise TypeError("header_contents must be a str or None, not %s" % type(header_contents).__name__)
    if header_contents is not None and (re.search(r"(?m)^;", header_contents) or BOUNDARY.decode() in header_contents):
        raise ValueError("header_contents may not hold a line that begins with ';' or the section "
                         "boundary: it would end the text field early")
    block = re.sub(r"[^A-Za-z0-9_.\-]", "_", os.path.splitext(name)[0]) or "image"
    lines = ["###CBF: VERSION 1.5", "", "data_" + block, ""]
    if convention is not None:
        if not isinstance(convention, str) or not re.fullmatch(r"[!-~]+", convention) \
                or convention[0] in "'\";_#$[]":
            raise ValueError("convention must be one printable word, e.g. 'SYNTHETIC_1.0'; got %r"
                             % (convention,))
        lines.append("_array_data.header_convention " + convention)
    if header_contents is not None:
        lines += ["_array_data.header_contents", ";", header_contents, ";", ""]
    lines += ["_array_data.data", ";", BOUNDARY.decode(), ""]
    return "\r\n".join(lines).encode("utf-8")


def _mime_text(arr, size, digest):
    second, fastest = arr.shape
    lines = ["Content-Type: application/octet-stream;",
             '     conversions="x-CBF_BYTE_OFFSET"',
             "Content-Transfer-Encoding: BINARY",
             "X-Binary-Size: %d" % size,
             "X-Binary-ID: 1",
             'X-Binary-Element-Type: "%s"' % ELEMENT_TYPES[arr.dtype],
             "X-Binary-Element-Byte-Order: LITTLE_ENDIAN",
             "Content-MD5: " + digest,
             "X-Binary-Number-of-Elements: %d" % arr.size,
             "X-Binary-Size-Fastest-Dimension: %d" % fastest,
             "X-Binary-Size-Second-Dimension: %d" % second,
             "X-Binary-Size-Padding: %d" % PADDING,
             "", ""]
    return "\r\n".join(lines).encode("ascii")


# Frames are coded in pieces of this many elements on a pool of threads,
# while the MD5 runs over the pieces already coded. The first piece is
# smaller, so that the MD5 (the longest step) starts early.
_PIECE = 1 << 19
_FIRST_PIECE = 1 << 16
_LONGEST = 15  # bytes of the longest code
_pools = {}
_pool_lock = threading.Lock()


def _pool(name):
    """The process's pool of threads `name` ("code" or "md5"), made on first use.

    The MD5s have a pool of their own: an MD5 waits for its frame's pieces,
    and waiting in the coding pool could hold the very threads those need.
    """
    with _pool_lock:
        if name not in _pools:
            try:
                processors = len(os.sched_getaffinity(0))
            except AttributeError:
                processors = os.cpu_count() or 1
            _pools[name] = concurrent.futures.ThreadPoolExecutor(max(1, min(8, processors)),
                                                                 thread_name_prefix="tavrix-cbf-" + name)
        return _pools[name]


def _threads():
    """The coding pool of this process."""
    return _pool("code")


def _forget_pool():
    # A forked child has none of its parent's threads (nor a held lock).
    global _pools, _pool_lock
    _pools = {}
    _pool_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)


def _first_code_length(value):
    """Bytes of the code of an exact delta."""
    if -127 <= value <= 127:
        return 1
    if -32767 <= value <= 32767:
        return 3
    return 7 if -(2 ** 31 - 1) <= value <= 2 ** 31 - 1 else 15


def _now(func, *args):
    """A finished future of func(*args), run now in the calling thread."""
    done = concurrent.futures.Future()
    done.set_result(func(*args))
    return done


def _code_piece(flat, a, b, out):
    """The codes of elements a..b-1, each coded against the element before it.

    The library codes its first element against 0; coding from a - 1 and
    dropping that first code gives the codes of a whole-frame call. `out`
    holds the worst case, 15 bytes per element coded.
    """
    start = max(a - 1, 0)
    src = flat[start:b]
    written = _lib.KV_EncodeByteOffset(src.ctypes.data, src.size, src.itemsize, int(src.dtype.kind == "i"),
                                       out.ctypes.data, out.size)
    if written < 0:
        raise RuntimeError("KV_EncodeByteOffset failed on %d elements (status %d)" % (src.size, written))
    skip = 0 if a == 0 else _first_code_length(int(src[0]))
    return out[skip:written]


def _code_futures(arr):
    """Futures of the codes of a C-contiguous frame's pieces, in order."""
    flat = arr.reshape(-1)
    n = flat.size
    run = _threads().submit if n > _PIECE else _now
    first = min(_FIRST_PIECE, _PIECE)
    bounds = [(0, min(first, n))] + [(a, min(a + _PIECE, n)) for a in range(first, n, _PIECE)] if n else []
    # One output for all pieces: separate ones would be mapped and faulted
    # in by the threads at once, which the kernel serialises.
    out = np.empty(_LONGEST * (n + len(bounds)), np.uint8)
    return [run(_code_piece, flat, a, b, out[_LONGEST * (a + k):_LONGEST * (b + k + 1)])
            for k, (a, b) in enumerate(bounds)]


def _coded(arr, run_md5):
    """(the coded pieces, a future of their Content-MD5) of a C-contiguous frame.

    The MD5 is started through ``run_md5(func, *args)`` (a pool's submit,
    or :func:`_now`) over the pieces as they are coded.
    """
    futures = _code_futures(arr)
    if len(futures) < 2:
        run_md5 = _now
    digest = run_md5(_content_md5, (f.result() for f in futures))
    return [f.result() for f in futures], digest


def _content_md5(pieces):
    """The Content-MD5 text of the pieces, hashed in order as each comes."""
    md5 = hashlib.md5()
    for piece in pieces:
        md5.update(piece)
    return base64.b64encode(md5.digest()).decode("ascii")


def _encode(arr):
    """The byte-offset code of a C-contiguous frame: (pieces, size, Content-MD5)."""
    pieces, digest = _coded(arr, _now)
    return pieces, sum(p.size for p in pieces), digest.result()


def _write_at(fd, data, offset):
    """Writes all of `data` at `offset` of the file; the offset after it."""
    view = memoryview(data).cast("B")
    while view.nbytes:
        done = os.pwrite(fd, view, offset)
        if done <= 0:
            raise OSError(errno.EIO, "the file took none of %d bytes" % view.nbytes)
        view = view[done:]
        offset += done
    return offset
