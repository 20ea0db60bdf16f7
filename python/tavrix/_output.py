"""Where the package's writers put a file: atomically, or straight into a device.

A file is written under a temporary name beside the target and renamed
over it, so that a failed write leaves no cut file behind. A target that
exists and is not a regular file (a character device, a FIFO, a socket) is
written into directly instead: renaming over it would replace the device
or pipe with a regular file, and its write errors (ENOSPC from a full
device) are then the caller's to see.
"""

import errno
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


def write_bytes(path, data, fsync=True):
    """Writes `data` as the file `path`: atomically for a regular file or a new name, else into the device.

    Raises OSError (IsADirectoryError for a folder) when the file cannot
    be written whole; an earlier file of that name is then left as it was.
    """
    path = os.fspath(path)
    if special_target(path):
        fd = open_special(path)
        try:
            write_all(fd, data)
        finally:
            os.close(fd)
        return
    folder, base = os.path.split(path)
    tmp = os.path.join(folder, ".%s.%d.tmp" % (base, os.getpid()))
    mode = existing_mode(path)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666 if mode is None else 0o600)
    try:
        try:
            if mode is not None:
                os.fchmod(fd, mode)
            write_all(fd, data)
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
