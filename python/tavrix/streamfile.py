"""The object stream file: typed objects behind an 8-byte file header.

Layout (unsigned 32-bit little-endian integers): the file header {magic
0x72786673 (the bytes "sfxr"), version 1}, then objects without gaps, each
{type, size} followed by the further fixed header fields of its type and the
payload, ``size`` counting all of it, the 8 bytes included.

The format is implemented here in Python, byte for byte as the library's
``CSFFileIO`` class writes and reads it (a C++ class cannot be called
through ctypes). A :class:`StreamFile` belongs to one thread at a time;
instances on different files are independent.

After a failed write (a full disk) the file ends after the last whole
object: a reader finds every object written before the failure, whole, and
no damage behind them. The write raises ``OSError``, and so does ``close``.
"""

import collections
import os
import stat
import struct

import numpy as np

__all__ = ["StreamFile", "StreamObject", "Unsplit", "MAGIC", "VERSION"]

MAGIC = 0x72786673
VERSION = 1
_HEADER = struct.Struct("<II")
_LIMIT = 0xFFFFFFFF
_NOT_REGULAR = "%s: not a regular file; an object stream file is read from a file"

#: One object read: its type, its fixed header fields and its payload.
StreamObject = collections.namedtuple("StreamObject", ("type", "header", "payload"))


class Unsplit:
    """The bytes of an object whose header size the reader was not given.

    The file does not record where an object's fixed header fields end, so
    such an object comes back as ``StreamObject(type, None, Unsplit(...))``
    instead of a split that could be wrong. It is deliberately not a
    bytes-like object: code that takes it for a payload fails instead of
    reading header bytes as pixels.

    Attributes
    ----------
    type : int
    data : bytes
        Everything after the 8-byte object header: the fixed header fields
        and the payload together.
    """

    __slots__ = ("type", "data")

    def __init__(self, type, data):
        self.type = type
        self.data = data

    def split(self, header_size):
        """(header, payload): the first `header_size` bytes and the rest."""
        if not 0 <= header_size <= len(self.data):
            raise ValueError("Unsplit.split: %d header bytes asked for, the object holds %d"
                             % (header_size, len(self.data)))
        return self.data[:header_size], self.data[header_size:]

    def __len__(self):
        return len(self.data)

    def __eq__(self, other):
        return type(other) is Unsplit and (self.type, self.data) == (other.type, other.data)

    def __hash__(self):
        return hash((self.type, self.data))

    def __repr__(self):
        return ("Unsplit(type %d, %d bytes: header and payload together; give its header size in "
                "header_sizes={%d: n} to have them split)" % (self.type, len(self.data), self.type))


class StreamFile:
    """An object stream file opened for reading ("r") or writing ("w").

    Parameters
    ----------
    path : str or os.PathLike
    mode : {"r", "w"}
        "w" creates the file or empties an existing one and writes the file
        header.
    header_sizes : dict {type: int} or int, optional
        For reading: the number of fixed header bytes that objects of a
        type carry after their 8-byte object header; they come back as the
        `header` of each object. An int gives every type that size (0: no
        object has a header). The file does not record it: an object of a
        type not listed comes back unsplit, as ``(type, None,
        Unsplit(...))``, never with its header taken for payload.

    Raises
    ------
    ValueError
        For another mode, or (reading) a file that is not a regular file or
        does not start with the file header.
    OSError
        When the file cannot be opened, or its file header not written.

    Notes
    -----
    Writing is unbuffered: each :meth:`write` hands its whole object to the
    system before it returns. A write that fails takes out what it wrote of
    its object, so the file ends after the last whole object and reads back
    without damage; :meth:`close` then raises ``OSError`` as well, saying how
    many objects the file holds.

    Examples
    --------
    >>> with StreamFile("run.sfx", "w") as f:                # doctest: +SKIP
    ...     f.write(2, struct.pack("<II", 640, 480), frame)
    >>> with StreamFile("run.sfx", header_sizes={2: 8}) as f:  # doctest: +SKIP
    ...     for type_, header, payload in f:
    ...         ...

    Not thread-safe: one thread at a time per instance.
    """

    def __init__(self, path, mode="r", header_sizes=None):
        if mode not in ("r", "w"):
            raise ValueError("StreamFile: mode must be 'r' or 'w', not %r" % (mode,))
        self.path = os.fspath(path)
        self.mode = mode
        if isinstance(header_sizes, (int, np.integer)) and not isinstance(header_sizes, bool):
            self._header_sizes, self._all_types = {}, int(header_sizes)
        else:
            self._header_sizes, self._all_types = dict(header_sizes or {}), None
        self._index = []        # (type, position) of the objects visited, in file order
        self._end = 8           # position after the last indexed object
        # Objects are found by position and sized against the file's length:
        # a pipe or a device (/dev/zero) has neither, and opening a pipe
        # would wait for a writer.
        if mode == "r" and os.path.exists(self.path) and not os.path.isfile(self.path):
            raise ValueError(_NOT_REGULAR % self.path)
        self._file = open(self.path, mode + "b", buffering=0 if mode == "w" else -1)
        self._whole_end = 0     # writing: the end of the last whole object
        self._written = 0       # writing: the objects written whole
        self._lost = None       # writing: the first failed write
        try:
            if mode == "w":
                self._put((_HEADER.pack(MAGIC, VERSION),), "the file header")
                self.magic, self.version = MAGIC, VERSION
            else:
                if not stat.S_ISREG(os.fstat(self._file.fileno()).st_mode):
                    raise ValueError(_NOT_REGULAR % self.path)
                head = self._file.read(8)
                if len(head) < 8:
                    raise ValueError("%s: not an object stream file (%d bytes, no file header)"
                                     % (self.path, len(head)))
                self.magic, self.version = _HEADER.unpack(head)
                if self.magic != MAGIC:
                    raise ValueError("%s: not an object stream file (magic 0x%08x)" % (self.path, self.magic))
                if self.version != VERSION:
                    raise ValueError("%s: object stream file version %d, only %d is known"
                                     % (self.path, self.version, VERSION))
        except BaseException:
            self._file.close()
            raise

    # ---- life cycle ----
    @property
    def closed(self):
        return self._file.closed

    def close(self):
        """Flush and close the file.

        Raises
        ------
        OSError
            When a write failed since the file was opened (the file ends
            after the last whole object), or the close itself fails. The
            instance is closed either way.
        """
        self._close(report_lost=True)

    def _close(self, report_lost):
        if self._file.closed:
            return
        lost, self._lost = self._lost, None
        self._file.close()
        if lost is not None and report_lost:
            raise OSError(lost.errno, "%s: an object could not be written (%s); the file holds the %d objects "
                          "before it, whole" % (self.path, lost.strerror or lost, self._written))

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        # An exception on its way out (the failed write itself) is not
        # replaced by the close's report of the same loss.
        self._close(report_lost=exc_type is None)
        return False

    def _need(self, mode):
        if self._file.closed:
            raise ValueError("StreamFile: I/O on a closed file")
        if self.mode != mode:
            raise ValueError("StreamFile: the file is open for %s" % ("reading" if self.mode == "r" else "writing"))

    # ---- writing ----
    def write(self, type, header=b"", payload=b""):
        """Append one object.

        Parameters
        ----------
        type : int
            Object type, 0 .. 2**32 - 1 (0 cannot be searched for by type).
        header : bytes-like
            The type's further fixed header fields, written behind the
            8-byte object header.
        payload : bytes-like or ndarray
            Written as it is, without a copy (a non-contiguous array is
            copied first).

        Returns
        -------
        int
            The object's size, its 8-byte header included.

        Raises
        ------
        ValueError
            When the file is not open for writing, or the object would
            reach 4 GiB.
        OSError
            For a failed write.
        """
        self._need("w")
        if not 0 <= int(type) <= _LIMIT:
            raise ValueError("StreamFile.write: type %r outside 0 .. 2**32 - 1" % (type,))
        header = memoryview(_contiguous(header)).cast("B")
        payload = memoryview(_contiguous(payload)).cast("B")
        size = 8 + header.nbytes + payload.nbytes
        if size > _LIMIT:
            raise ValueError("StreamFile.write: an object of %d bytes does not fit the 32-bit size field" % size)
        self._put((_HEADER.pack(int(type), size), header, payload), "object %d" % self._written)
        self._written += 1
        return size

    def _put(self, parts, what):
        """Hands `parts` to the system whole, or cuts the file back to the last whole object and raises OSError."""
        fd = self._file.fileno()
        views = [memoryview(part).cast("B") for part in parts if len(part)]
        total = sum(view.nbytes for view in views)
        try:
            while views:
                done = os.writev(fd, views)
                if done == 0:
                    raise OSError(0, "the system took no bytes")
                while views and done >= views[0].nbytes:
                    done -= views.pop(0).nbytes
                if done:
                    views[0] = views[0][done:]
        except OSError as exc:
            if self._lost is None:
                self._lost = exc
            try:
                os.ftruncate(fd, self._whole_end)
                os.lseek(fd, self._whole_end, os.SEEK_SET)
                left = "the file ends after the last whole object, at byte %d" % self._whole_end
            except OSError:     # a device, say: nothing to cut back
                left = "what was written of it stays"
            raise OSError(exc.errno, "%s: writing %s failed (%s); %s"
                          % (self.path, what, exc.strerror or exc, left)) from exc
        self._whole_end += total

    # ---- reading ----
    def _offer(self, type, position, size):
        """Index an object the first time it is passed."""
        if not self._index or position > self._index[-1][1]:
            self._index.append((type, position))
            self._end = position + size

    def _read_object(self):
        """The object at the current position as (type, header, payload), or None at the end."""
        start = self._file.tell()
        head = self._file.read(8)
        if not head:
            return None
        if len(head) < 8:
            raise ValueError("%s: damaged object at offset %d: the object header is cut off after %d bytes"
                             % (self.path, start, len(head)))
        type, size = _HEADER.unpack(head)
        extra = self._header_sizes.get(type, self._all_types)
        if size < 8 + (extra or 0):
            raise ValueError("%s: damaged object at offset %d: size %d is shorter than its header (%d)"
                             % (self.path, start, size, 8 + (extra or 0)))
        body = self._read_body(start, size - 8)
        if len(body) < size - 8:
            raise ValueError("%s: damaged object at offset %d: %d bytes announced, the file ends after %d"
                             % (self.path, start, size, 8 + len(body)))
        self._offer(type, start, size)
        if extra is None:
            return StreamObject(type, None, Unsplit(type, body))
        return StreamObject(type, body[:extra], body[extra:])

    def _read_body(self, start, length):
        """Up to `length` bytes after the object header at `start`: never more than the file holds.

        A damaged size field may announce gigabytes in a small file; the
        bytes are allocated only as far as the file has them.
        """
        there = os.fstat(self._file.fileno()).st_size - (start + 8)
        return self._file.read(max(0, min(length, there)))

    def read(self):
        """The next object as ``StreamObject(type, header, payload)``, or None at the end of the file.

        header and payload are bytes; for a type without a header size,
        header is None and payload an :class:`Unsplit` holding both.

        Raises
        ------
        ValueError
            For a damaged object (cut off, or a size shorter than its header),
            naming its offset.
        """
        self._need("r")
        return self._read_object()

    def __iter__(self):
        self._need("r")
        while True:
            obj = self._read_object()
            if obj is None:
                return
            yield obj

    def seek(self, ordinal, type=0):
        """Move to the object with 0-based `ordinal` among those of `type` (0: every object).

        The next :meth:`read` (or iteration) returns it. Objects already
        passed are found through the index kept in memory; beyond it the
        file is scanned, reading only object headers.

        Raises
        ------
        IndexError
            When the file holds no such object (the message says how many
            match).
        ValueError
            For a damaged object met while scanning.
        """
        self._need("r")
        if ordinal < 0:
            raise IndexError("StreamFile.seek: ordinal %d is negative" % ordinal)
        found = 0
        for obj_type, position in self._index:
            if type == 0 or obj_type == type:
                if found == ordinal:
                    self._file.seek(position)
                    return
                found += 1
        position = self._end
        file_size = os.fstat(self._file.fileno()).st_size
        while True:
            self._file.seek(position)
            head = self._file.read(8)
            if not head:
                break
            if len(head) < 8:
                raise ValueError("%s: damaged object at offset %d: the object header is cut off"
                                 % (self.path, position))
            obj_type, size = _HEADER.unpack(head)
            if size < 8 or position + size > file_size:
                raise ValueError("%s: damaged object at offset %d: size %d" % (self.path, position, size))
            self._offer(obj_type, position, size)
            if type == 0 or obj_type == type:
                if found == ordinal:
                    self._file.seek(position)
                    return
                found += 1
            position += size
        self._file.seek(position)
        raise IndexError("StreamFile.seek: object %d%s asked for, the file holds %d"
                         % (ordinal, " of type %d" % type if type else "", found))

    def count(self, type=0):
        """The number of objects (of `type`, 0 for all) passed so far: the objects indexed."""
        return sum(1 for t, _ in self._index if type == 0 or t == type)


def _contiguous(data):
    if isinstance(data, np.ndarray) and not data.flags.c_contiguous:
        return np.ascontiguousarray(data)
    return data
