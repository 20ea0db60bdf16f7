"""Where the package's writers put a file: atomically, or straight into a device.

A file is written under a temporary name beside the target and renamed
over it, so that a failed write leaves no cut file behind. A target that
exists and is not a regular file (a character device, a FIFO, a socket) is
written into directly instead: renaming over it would replace the device
or pipe with a regular file, and its write errors (ENOSPC from a full
device) are then the caller's to see.
"""

import contextlib
import errno
import itertools
import os
import stat


def special_target(path):
    """Whether `path` exists and is neither a regular file nor a folder (a folder is refused)."""
    try:
        st = os.stat(path)
    except OSError:
        return False                    # a new name; other failures show when it is opened
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, "is a folder", path)
    return not stat.S_ISREG(st.st_mode)


def existing_mode(path):
    """The permission bits of the regular file at `path`, or None when there is none.

    A file rewritten under a temporary name keeps the bits of the file it
    replaces (a private mode-600 file stays private).
    """
    try:
        st = os.stat(path)
    except OSError:
        return None
    return stat.S_IMODE(st.st_mode) if stat.S_ISREG(st.st_mode) else None


def open_special(path):
    """A descriptor for writing into the existing device or FIFO at `path` (no truncation, no rename)."""
    return os.open(path, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))


def write_all(fd, data):
    """Writes all of `data` at the descriptor's position (a device or pipe may take it in parts)."""
    view = memoryview(data).cast("B")
    while view.nbytes:
        done = os.write(fd, view)
        if done <= 0:
            raise OSError(errno.EIO, "the file took none of %d bytes" % view.nbytes)
        view = view[done:]


def write_file(path, fill, stream=None, fsync=True):
    """Writes the file `path` by `fill(fd)`: atomically for a regular file or a new name, else into the device.

    `fill` may write anywhere in the file (positional writes); a device or
    FIFO takes `stream(fd)` instead (`fill` when None), which writes in
    order. Raises OSError (IsADirectoryError for a folder) when the file
    cannot be written whole; an earlier file of that name is then left as
    it was, with its permission bits kept by the one that replaces it.
    """
    path = os.fspath(path)
    if special_target(path):
        _write_special(path, stream or fill, fsync)
    else:
        _write_atomic(path, fill, fsync)


def write_bytes(path, data, fsync=True):
    """Writes `data` as the file `path`, as :func:`write_file` does."""
    write_file(path, lambda fd: write_all(fd, data), fsync=fsync)


# Temporary names differ between threads and processes writing one folder.
_temporaries = itertools.count()


def _write_atomic(path, fill, fsync):
    """Has fill(fd) write a temporary file beside `path`, then renames it to `path`."""
    with replacing(path, fsync) as fd:
        fill(fd)


@contextlib.contextmanager
def replacing(path, fsync, name=None, readable=False):
    """The descriptor of a new temporary file beside `path`, renamed to `path` when the block ends.

    An exception in the block removes the temporary file and leaves `path`
    as it was. A file rewritten this way keeps the permission bits of the
    one it replaces; a new one's are filtered by the umask. `readable`
    opens it for reading too; a failure to create it is raised naming
    `name` (by default `path`), the file the caller asked for.
    """
    folder = os.path.dirname(path) or "."
    tmp = os.path.join(folder, ".%s.%d.%d.tmp" % (os.path.basename(path), os.getpid(), next(_temporaries)))
    mode = existing_mode(path)
    access = os.O_RDWR if readable else os.O_WRONLY
    try:
        fd = os.open(tmp, access | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0),
                     0o666 if mode is None else 0o600)
    except OSError as exc:
        raise OSError(exc.errno, exc.strerror, name or path) from None
    try:
        try:
            if mode is not None:
                os.fchmod(fd, mode)
            yield fd
            if fsync:
                os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _write_special(path, stream, fsync):
    """Has stream(fd) write straight into the device or FIFO at `path`; its write errors are raised."""
    fd = open_special(path)
    try:
        stream(fd)
        if fsync:
            try:
                os.fsync(fd)
            except OSError as exc:
                if exc.errno not in (errno.EINVAL, errno.EROFS):    # pipes and some devices have no fsync
                    raise
    finally:
        os.close(fd)
