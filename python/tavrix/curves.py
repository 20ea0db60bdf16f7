"""Reading scattering curves: text, PDH and CanSAS XML through the library's
reader (``KV_ReadCurve``), NXcanSAS HDF5 through h5py (imported only for such
a file), whose columns then go through the library's rules
(``KV_CurveFromColumns``).

Every reader here is thread-safe: the library keeps no state between calls.
"""

import ctypes
import errno
import os
import stat

import numpy as np

from . import _lib

__all__ = ["read_curve", "CurveData"]

_HDF5_MAGIC = b"\x89HDF\r\n\x1a\n"
_F32 = np.float32
_MAX_FILE_BYTES = 1 << 30   # as tavrix-sas: more than any curve takes
_MAX_LINE_BYTES = 1 << 20   # as the library's reader
_CHUNK = 1 << 20


class CurveData(tuple):
    """A curve ``(q, intensity, sigma)`` with what the reader found.

    It unpacks as the three float32 arrays (q in ``q_unit``, ascending,
    > 0; the intensities; sigma > 0), and carries:

    Attributes
    ----------
    q, intensity, sigma : ndarray of float32
    sigma_estimated : bool
        The file had no sigma: it is the library's estimate from the local
        scatter of I about a parabola through the 9 nearest points (at
        least 0.1 % of |I|), not a counting error.
    q_unit : str
        The unit of the returned q, ``"1/A"`` or ``"1/nm"``: the ``q_unit``
        argument (1/A by default).
    file_q_unit : str
        The unit q has in the file, ``"1/A"`` or ``"1/nm"``: the one the
        file states, else the ``q_unit`` argument's.
    q_unit_from_file : bool
        Whether the file stated ``file_q_unit``.
    report : dict
        ``format`` (``"text"``, ``"pdh"``, ``"cansas-xml"``, ``"nxcansas"``),
        ``columns``, ``extra_columns`` (ignored), ``header_lines``,
        ``footer_lines``, ``comment_lines`` (skipped), ``rows_read``,
        ``skipped_q`` (q <= 0), ``skipped_non_finite``, ``skipped_sigma``
        (sigma <= 0), ``first_line``, ``last_line`` (of the kept rows),
        ``dataset_count``, ``dataset_index``, ``dataset_name``.
    """

    def __new__(cls, q, intensity, sigma, report):
        self = tuple.__new__(cls, (q, intensity, sigma))
        self.report = report
        return self

    q = property(lambda self: self[0])
    intensity = property(lambda self: self[1])
    sigma = property(lambda self: self[2])
    sigma_estimated = property(lambda self: self.report["sigma_estimated"])
    q_unit = property(lambda self: self.report["q_unit"])
    file_q_unit = property(lambda self: self.report["file_q_unit"])
    q_unit_from_file = property(lambda self: self.report["q_unit_from_file"])

    def __repr__(self):
        return "CurveData(%d points, q %s, %s%s)" % (
            len(self[0]), self.q_unit, self.report["format"],
            ", sigma estimated" if self.sigma_estimated else "")


def _options(dataset, q_unit):
    options = _lib.KV_CurveReadOptions()
    if q_unit in (None, "A", "1/A", "A^-1"):
        options.qUnit = 1
    elif q_unit in ("nm", "1/nm", "nm^-1"):
        options.qUnit = 2
    else:
        raise ValueError("q_unit: 'A' or 'nm', not %r" % (q_unit,))
    if dataset is None:
        pass
    elif isinstance(dataset, str):
        options.dataSetName = dataset.encode("utf-8")
    elif isinstance(dataset, (int, np.integer)) and not isinstance(dataset, bool):
        if dataset < 0 or dataset > 0x7FFFFFFF:
            raise ValueError("dataset: an index from 0, not %d" % dataset)
        options.dataSetIndex = int(dataset)
    else:
        raise TypeError("dataset: a name (str) or an index (int), not %r" % (dataset,))
    return options


def _finish(name, status, curve, report, options):
    if status != 0:
        text = (_lib.KV_CurveReadStatusText(status) or b"").decode("utf-8", "replace")
        where = "%s:%d" % (name, report.line) if report.line > 0 else str(name)
        raise ValueError("%s: %s" % (where, text))
    try:
        n = curve.points
        arrays = tuple(np.ctypeslib.as_array(p, (n,)).astype(_F32, copy=True)
                       for p in (curve.q, curve.intensity, curve.sigma))
    finally:
        _lib.KV_FreeCurve(ctypes.byref(curve))
    # The library gives 1/A; q goes to the caller's unit as tavrix-sas takes
    # it to its --q-unit (the same float product, so that both agree).
    nanometres = options.qUnit == 2
    if nanometres:
        arrays[0][...] *= _F32(10.0)
    info = {
        "format": _lib.KV_CURVE_FORMATS.get(report.format, "unknown"),
        "q_unit": "1/nm" if nanometres else "1/A",
        "file_q_unit": _lib.KV_Q_UNITS.get(report.qUnit) or "1/A",
        "q_unit_from_file": bool(report.flags & _lib.KV_CURVE_Q_UNIT_FROM_FILE),
        "sigma_estimated": bool(report.flags & _lib.KV_CURVE_SIGMA_ESTIMATED),
        "columns": report.columns,
        "extra_columns": report.extraColumns,
        "header_lines": report.headerLines,
        "footer_lines": report.footerLines,
        "comment_lines": report.commentLines,
        "rows_read": report.rowsRead,
        "skipped_q": report.skippedQ,
        "skipped_non_finite": report.skippedNonFinite,
        "skipped_sigma": report.skippedSigma,
        "first_line": report.firstLine,
        "last_line": report.lastLine,
        "dataset_count": report.dataSetCount,
        "dataset_index": report.dataSetIndex,
        "dataset_name": report.dataSetName.decode("utf-8", "replace"),
    }
    return CurveData(arrays[0], arrays[1], arrays[2], info)


def _require_reader():
    if _lib.KV_ReadCurve is None:
        raise RuntimeError("read_curve: the loaded library (%s) lacks KV_ReadCurve" % _lib.path)


def _text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.shape == (1,):
        return _text(value[0])
    return str(value)


def _nxcansas_sets(h5file):
    """The one-dimensional SASdata groups, in the file's name order, as (path, group)."""
    found = []

    def visit(path, item):
        if not hasattr(item, "keys"):
            return
        classes = {_text(item.attrs.get(k, "")) for k in ("NX_class", "canSAS_class")}
        if "SASdata" not in classes:
            return
        signal = _text(item.attrs.get("signal", "I"))
        if signal in item and getattr(item[signal], "ndim", 0) == 1:
            found.append((path, item))

    h5file.visititems(visit)
    return found


def _read_nxcansas(path, dataset, options):
    import h5py  # only for HDF5 files

    with h5py.File(path, "r") as h5file:
        sets = _nxcansas_sets(h5file)
        if not sets:
            raise ValueError("%s: no one-dimensional SASdata group" % (path,))
        if isinstance(dataset, str):
            chosen = [k for k, (p, _) in enumerate(sets)
                      if dataset in (p, p.rsplit("/", 1)[-1], p.split("/", 1)[0])]
            if not chosen:
                raise ValueError("%s: no data set named %r" % (path, dataset))
            index = chosen[0]
        else:
            index = 0 if dataset is None else int(dataset)
            if index >= len(sets):
                raise ValueError("%s: no data set %d (the file holds %d)" % (path, index, len(sets)))
        name, group = sets[index]
        signal = _text(group.attrs.get("signal", "I"))
        axis = _text(group.attrs.get("I_axes", "Q")).split(",")[0].strip()
        data = group[signal]
        uncertainty = None
        for holder, key in ((data, "uncertainty"), (data, "uncertainties"),
                            (group, "I_uncertainty"), (group, "I_uncertainties")):
            if key in holder.attrs:
                uncertainty = _text(holder.attrs[key]).split(",")[0].strip()
                break
        if uncertainty is None and "Idev" in group:
            uncertainty = "Idev"
        q_data = group[axis]
        unit = _text(q_data.attrs.get("units", q_data.attrs.get("unit", "")))
        q = np.ascontiguousarray(q_data[()], dtype=np.float64).reshape(-1)
        intensity = np.ascontiguousarray(data[()], dtype=np.float64).reshape(-1)
        sigma = None
        if uncertainty is not None and uncertainty in group:
            sigma = np.ascontiguousarray(group[uncertainty][()], dtype=np.float64).reshape(-1)
        if q.shape != intensity.shape or (sigma is not None and sigma.shape != q.shape):
            raise ValueError("%s: data set %s: Q, I and their uncertainty differ in length" % (path, name))
    unit_code = _lib.KV_CurveQUnit(unit.encode("utf-8"))
    if unit_code < 0:
        raise ValueError("%s: data set %s: q unit %r is neither 1/A nor 1/nm" % (path, name, unit))
    curve = _lib.KV_Curve()
    report = _lib.KV_CurveReadReport()
    status = _lib.KV_CurveFromColumns(q.ctypes.data, intensity.ctypes.data,
                                      None if sigma is None else sigma.ctypes.data, q.shape[0], unit_code,
                                      ctypes.byref(options), ctypes.byref(curve), ctypes.byref(report))
    if status != 0:
        text = (_lib.KV_CurveReadStatusText(status) or b"").decode("utf-8", "replace")
        row = ": row %d" % report.line if report.line > 0 else ""
        raise ValueError("%s (data set %s)%s: %s" % (path, name, row, text))
    report.format = 4
    report.dataSetCount = len(sets)
    report.dataSetIndex = index
    report.dataSetName = name.encode("utf-8")[:127]
    return _finish(path, status, curve, report, options)


def _starts_like_markup(head):
    return head.startswith(b"\xef\xbb\xbf") or head.lstrip(b" \t\r\n")[:1] == b"<"


def _line_of(data, at):
    """The 1-based number of the line holding byte ``at`` (LF, CR LF or CR ends a line)."""
    part = data[:at]
    return part.count(b"\n") + part.count(b"\r") - part.count(b"\r\n") + 1


def _read_bytes(path):
    """A curve file's bytes, as tavrix-sas takes them: a regular file of at
    most 1 GiB, whose text lines stay within 1 MiB (checked while it is read,
    so that a file of one endless line is not read to its end). Returns
    ``(bytes, is_hdf5)``; HDF5 files are read no further than their
    signature."""
    name = os.fspath(path)
    # Looked at before opening: opening a device or FIFO may block or act.
    info = os.stat(path)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, "is a directory, not a curve file", name)
    if not stat.S_ISREG(info.st_mode):
        raise ValueError("%s: not a regular file (a device, pipe or socket), not read" % name)
    if info.st_size > _MAX_FILE_BYTES:
        raise ValueError("%s: %d bytes, more than 1 GiB, more than any curve takes" % (name, info.st_size))
    with open(path, "rb") as stream:
        if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
            raise ValueError("%s: not a regular file (a device, pipe or socket), not read" % name)
        head = stream.read(8)
        if head.startswith(_HDF5_MAGIC):
            return head, True
        chunks, total = [head], len(head)
        text = None                  # decided on the first chunk: lines matter to text, not XML
        line_start = max(head.rfind(b"\n"), head.rfind(b"\r")) + 1   # where the line being read began
        while True:
            chunk = stream.read(_CHUNK)
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
            if total > _MAX_FILE_BYTES:
                raise ValueError("%s: more than 1 GiB, more than any curve takes" % name)
            if text is None:
                text = not _starts_like_markup(head + chunk)
            if text:
                end = max(chunk.rfind(b"\n"), chunk.rfind(b"\r"))
                if end >= 0:
                    line_start = total - len(chunk) + end + 1
                elif total - line_start > _MAX_LINE_BYTES:
                    data = b"".join(chunks)
                    raise ValueError("%s:%d: line longer than 1 MiB" % (name, _line_of(data, line_start)))
    return b"".join(chunks), False


def read_curve(path, dataset=None, q_unit=None):
    """Read a scattering curve file of any common format.

    Text (columns q, I, sigma and more, separated by blanks, commas or
    semicolons, with header and footer lines of any kind), PDH, CanSAS 1D
    XML and NXcanSAS HDF5 (through h5py). Rows with q <= 0, a value that
    is not finite or sigma <= 0 are skipped and counted in ``report``;
    without a sigma column sigma is estimated and ``sigma_estimated`` is
    True.

    Parameters
    ----------
    path : str or os.PathLike
    dataset : None, int or str
        Which data set of a file that holds several (CanSAS XML, NXcanSAS):
        None for the first, an index from 0, or a name (the SASdata or
        SASentry name or title; for HDF5 the group's path or name).
    q_unit : None, "A" or "nm"
        The unit you work in, as ``tavrix-sas --q-unit``: q of a file that
        states no unit is taken to be in it, and the returned q is in it
        (a unit the file states is converted). None: 1/A.

    Returns
    -------
    CurveData
        Unpacks as ``q, intensity, sigma`` (float32 arrays); the report
        and flags as attributes.

    Raises
    ------
    OSError
        When the file cannot be read (``IsADirectoryError`` for a directory).
    ValueError
        For what is not a regular file (a device, a pipe), a file over
        1 GiB, damaged or unusable contents ("file:line: what is wrong"),
        an unknown ``q_unit`` or a data set that is not there.
    TypeError
        For a ``dataset`` that is neither int nor str.

    Thread-safe.
    """
    _require_reader()
    options = _options(dataset, q_unit)
    data, hdf5 = _read_bytes(path)
    if hdf5:
        return _read_nxcansas(os.fspath(path), dataset, options)
    curve = _lib.KV_Curve()
    report = _lib.KV_CurveReadReport()
    status = _lib.KV_ReadCurve(data, len(data), ctypes.byref(options), ctypes.byref(curve), ctypes.byref(report))
    return _finish(os.fspath(path), status, curve, report, options)
