"""tavrix-cbf: look into, check and measure CBF files from the shell.

    tavrix-cbf info FILE...                 dimensions, element type, fields, ratio
    tavrix-cbf verify FILE...               decode and MD5 check, one line per file
    tavrix-cbf stats FILE... [--roi MASK] [--no-verify]
                                            sum, mean, centroid, ROI means as CSV
    tavrix-cbf convert SOURCE TARGET        CBF folder to one HDF5 stack, or back
    tavrix-cbf integrate FILE... -o OUTDIR  one curve file per frame [--poni, --mask, --analyse]
    tavrix-cbf show FILE -o frame.png       the frame on a log scale, mask and beam centre drawn

A FILE that is a folder stands for the ``*.cbf`` files in it, in name
order. A FILE may also be an HDF5 file, or ``FILE::/dataset`` for one
dataset of it (by default ``/entry/data/data``, else the first 3-D, else
2-D dataset): each frame of the stack is one item (``FILE::/dataset[k]``,
a name that is also an input; ``FILE::[k]`` for the default dataset).
``--jobs N`` runs the files on N processes. A progress bar goes to
standard error when it is a terminal. The exit status is 0 when every file
was read, 1 when any could not be, 2 for a wrong command line.
"""

import argparse
import collections
import csv
import functools
import json
import os
import re
import sys
import time

import numpy as np

from . import _output, cbf, parallel, stats

USAGE_ERROR = 2


# ---- the per-file work (module level, so that processes can run it) ----

def _info(path):
    if isinstance(path, _Frame):
        return _h5_info(path)
    header = cbf.read_header(path)
    second = int(header.get("X-Binary-Size-Second-Dimension", "1"))
    fastest = int(header["X-Binary-Size-Fastest-Dimension"])
    etype = header["X-Binary-Element-Type"]
    size = int(header["X-Binary-Size"])
    raw = second * fastest * (4 if "32-bit" in etype else 2)
    lines = ["%s: %d x %d (rows x columns), %s, %d bytes coded for %d (ratio %.3f)"
             % (path, second, fastest, etype, size, raw, raw / size if size else float("nan"))]
    for name, value in header.items():
        text = value.replace("\r\n", "\n").split("\n")
        lines.append("  %s: %s" % (name, text[0]))
        lines.extend("    " + line for line in text[1:])
    return "\n".join(lines)


def _verify(require_md5, path):
    if isinstance(path, _Frame):
        data = _h5_frame(path)
        return "%s: OK (%s %s)" % (path, " x ".join(map(str, data.shape)), data.dtype)
    # As stats does: a file without Content-MD5 is decoded, and said to be unverified.
    image = cbf.read(path, verify=True if require_md5 else "present")
    shape = "%d x %d %s" % (image.data.shape[0], image.data.shape[1], image.data.dtype)
    if "Content-MD5" not in image.header:
        return "%s: no Content-MD5, pixels decoded but not verified (%s)" % (path, shape)
    return "%s: OK (%s)" % (path, shape)


@functools.lru_cache(maxsize=4)
def _regions(mask_path):
    """The regions of a mask file (region k: the pixels labelled k), loaded once per process."""
    mask = np.load(mask_path, allow_pickle=False)
    if mask.ndim != 2 or mask.dtype.kind not in "biu":
        raise ValueError("%s: a mask is a 2-D array of booleans or region numbers; got %s of shape %s"
                         % (mask_path, mask.dtype, mask.shape))
    labels = mask.astype(np.int64).reshape(-1)
    if labels.size and labels.min() < 0:
        raise ValueError("%s: region numbers are 0 (no region) or positive" % mask_path)
    count = int(labels.max()) if labels.size else 0
    inside = np.flatnonzero(labels > 0)
    indices = inside[np.argsort(labels[inside], kind="stable")].astype(np.uint32)
    sizes = np.bincount(labels[inside], minlength=count + 1)[1:].astype(np.uint32)
    return stats.Regions(indices, mask.shape, sizes=sizes)      # checked once, not per frame


def _roi_means(data, invalid, regions):
    """Mean of each region over its valid pixels (`invalid`: None or a mask), as Python floats.

    The library's ROI means are single precision and count flagged pixels
    as 0; a table of results wants every digit and the flags left out.
    Integer frames sum exactly in 64 bits.
    """
    values = data.reshape(-1)[regions.indices].astype(np.int64 if data.dtype.kind in "iu" else np.float64)
    valid = (~invalid.reshape(-1)[regions.indices] if invalid is not None
             else np.ones(values.size, bool))
    sizes = regions.sizes.astype(np.int64)
    starts = np.concatenate(([0], np.cumsum(sizes)[:-1])) if sizes.size else sizes
    filled = sizes > 0
    sums = np.zeros(sizes.size, values.dtype)
    counts = np.zeros(sizes.size, np.int64)
    if values.size:
        # Regions lie in runs of the index list; reduceat sums each run (an
        # empty run would give the next entry, hence the filter).
        sums[filled] = np.add.reduceat(np.where(valid, values, 0), starts[filled])
        counts[filled] = np.add.reduceat(valid.astype(np.int64), starts[filled])
    return [t.item() / int(c) if c else float("nan") for t, c in zip(sums, counts)]


def counts(data):
    """The frame as uint32 counts; negative pixels (detector flags) count as 0.

    The frame itself is changed where that saves a copy (it is a fresh
    array from a file).
    """
    if data.dtype == np.uint32:
        return data
    if data.dtype.kind == "i":
        data[data < 0] = 0                  # few pixels written: faster than np.maximum
        if data.dtype == np.int32:
            return data.view(np.uint32)
    return data.astype(np.uint32)


def _centroid(pixels, total):
    """(x, y) of the frame's centroid, x the column: exact integer sums, one rounding in the division.

    The column and row sums fit in 64 bits (a frame of fewer than 2**32
    rows of 32-bit counts); their weighted sums are 64-bit where total
    times the largest index fits (every frame of a detector), else Python
    integers, and int / int rounds once to the nearest double.
    """
    if total == 0:
        return float("nan"), float("nan")
    return tuple(_weighted_index_sum(pixels.sum(axis=axis, dtype=np.uint64), total) / total for axis in (0, 1))


def _weighted_index_sum(sums, total):
    """sum(k * sums[k]) exactly: 64-bit where it cannot overflow, else in Python integers."""
    if total * max(sums.size - 1, 1) < 1 << 64:
        return int(np.dot(sums, np.arange(sums.size, dtype=np.uint64)))
    return int((sums.astype(object) * np.arange(sums.size, dtype=object)).sum())


def _stats(mask_path, verify, path):
    if isinstance(path, _Frame):
        data = _h5_frame(path)
    else:
        data = cbf.read(path, verify="present" if verify else False).data
    # No data: negative pixels (the detector's flags for gaps and bad
    # pixels) and, in real-valued stacks, pixels that are not finite.
    if data.dtype.kind == "i":
        invalid = data < 0
    elif data.dtype.kind == "f":
        invalid = ~(np.isfinite(data) & (data >= 0))
        data = np.clip(np.nan_to_num(data), 0, 0xFFFFFFFF)
    else:
        invalid = None
    if mask_path is not None:
        regions = _regions(mask_path)
        if regions.shape != data.shape:
            raise ValueError("%s: the mask's shape %s is not the frame's %s" % (path, regions.shape, data.shape))
        roi = _roi_means(data, invalid, regions)
    valid = data.size - (int(np.count_nonzero(invalid)) if invalid is not None else 0)
    pixels = counts(data)
    total = int(pixels.sum(dtype=np.uint64))
    cx, cy = _centroid(pixels, total)
    row = [str(path), pixels.shape[0], pixels.shape[1], total, total / valid if valid else float("nan"), valid,
           cx, cy]
    if mask_path is not None:
        row.extend(roi)
    return row


# ---- HDF5 stacks -------------------------------------------------------

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


class _Frame(tuple):
    """One frame of an HDF5 dataset (index None: the whole dataset), printed as FILE::/dataset[k]."""

    __slots__ = ()

    def __new__(cls, path, dataset, index):
        return tuple.__new__(cls, (path, dataset, index))

    def __getnewargs__(self):
        return tuple(self)

    path = property(lambda self: self[0])
    dataset = property(lambda self: self[1])
    index = property(lambda self: self[2])

    def __str__(self):
        name = "%s::%s" % (self.path, self.dataset) if self.dataset else self.path
        return name if self.index is None else "%s[%d]" % (name, self.index)


def _is_hdf5(path):
    """Whether the file starts with HDF5's signature (at 0, or behind a user block of 512 * 2^k bytes)."""
    if not os.path.isfile(path):    # a pipe would block the open, a device be read for nothing
        return False
    try:
        with open(path, "rb") as f:
            if f.read(8) == _HDF5_SIGNATURE:
                return True
            offset = 512
            while offset <= (1 << 20):
                f.seek(offset)
                head = f.read(8)
                if not head:
                    return False
                if head == _HDF5_SIGNATURE:
                    return True
                offset *= 2
    except OSError:
        return False
    return False


_FRAME_INDEX = re.compile(r"^(.*)\[(\d+)\]$")


def _hdf5_target(name):
    """(path, dataset or None, frame or None) when `name` is FILE::/dataset[k] or an HDF5 file, else None.

    The frame's ``[k]`` is the one the commands print, so that each line's
    name reads back as an input (``FILE::[k]``: frame k of the default
    dataset).
    """
    path, sep, dataset = name.partition("::")
    if sep:
        index = None
        picked = _FRAME_INDEX.match(dataset)
        if picked:
            dataset, index = picked.group(1), int(picked.group(2))
        return path, dataset or None, index
    if not os.path.isdir(name) and _is_hdf5(name):
        return name, None, None
    return None


_h5_open = {}           # (path, dataset) -> open reader, the last few used in this process


def _h5_reader(path, dataset):
    """An open reader, kept for the next frames of the same dataset in this process."""
    from . import h5
    key = (path, dataset)
    reader = _h5_open.pop(key, None)
    if reader is None:
        reader = h5.Reader(path, dataset)
        while len(_h5_open) >= 4:
            _h5_open.pop(next(iter(_h5_open))).close()
    _h5_open[key] = reader
    return reader


def _h5_forget():
    """Close the readers kept open, e.g. before processes are forked from this one."""
    while _h5_open:
        _h5_open.popitem()[1].close()


def _h5_item_reader(item):
    """The reader of an item; its failure said without the file's name, which the item's line shows."""
    try:
        return _h5_reader(item.path, item.dataset)
    except ValueError as exc:
        text = str(exc)
        prefix = item.path + ": "
        raise ValueError(text[len(prefix):] if text.startswith(prefix) else text) from None


def _h5_frame(item):
    from . import h5
    try:
        return _h5_item_reader(item).read(item.index, threads=1)
    except IndexError as exc:
        raise ValueError(str(exc)) from None
    except h5.ChunkError as exc:
        raise ValueError("chunk at %s: %s" % (exc.chunk, str(exc).split(": ", 3)[-1])) from None


def _h5_items(path, dataset, index, whole):
    """The items of one HDF5 target: frame `index`, else the dataset (`whole`), else each of its frames."""
    try:
        reader = _h5_reader(path, dataset)
    except (ValueError, OSError, KeyError):
        yield _Frame(path, dataset, index)          # its work reports why it cannot be read
        return
    if index is not None:
        yield _Frame(path, reader.dataset, index)   # one outside the stack is refused by its work
    elif whole:
        yield _Frame(path, reader.dataset, None)
    else:
        for k in range(reader.frames):
            yield _Frame(path, reader.dataset, k)


def _h5_info(item):
    reader = _h5_item_reader(item)
    dset = reader._dset
    pixels = int(np.prod(reader.shape)) * reader.dtype.itemsize
    stored = dset.id.get_storage_size()
    dcpl = dset.id.get_create_plist()
    filters = [dcpl.get_filter(i) for i in range(dcpl.get_nfilters())]
    lines = ["%s: %s, %s, chunks %s, %s, %d bytes stored for %d (ratio %.3f)"
             % (item.path + "::" + reader.dataset, " x ".join(map(str, reader.shape)), reader.dtype,
                reader.chunks, "decoded by " + ("the library (%s)" % reader.compression
                                               if reader.compression != "h5py" else "h5py"),
                stored, pixels, pixels / stored if stored else float("nan"))]
    lines.extend("  filter %d %s: parameters %s" % (fid, name.decode("ascii", "replace"), tuple(params))
                 for fid, _flags, params, name in filters)
    lines.extend("  %s: %s" % (key, value) for key, value in dset.attrs.items())
    chunks = reader.chunks
    if chunks is not None and len(reader.shape) >= 3 and tuple(chunks[1:]) == tuple(reader.shape[1:]):
        frame_bytes = pixels // max(reader.frames, 1)
        for a in range(0, reader.frames, chunks[0]):
            info = dset.id.get_chunk_info_by_coord((a,) + (0,) * (len(chunks) - 1))
            b = min(a + chunks[0], reader.frames)
            label = "frame %d" % a if chunks[0] == 1 else "frames %d-%d" % (a, b - 1)
            if info.byte_offset is None:
                lines.append("  %s: not stored (fill value)" % label)
            else:
                ratio = frame_bytes * chunks[0] / info.size if info.size else float("nan")
                lines.append("  %s: %d bytes stored (ratio %.3f)" % (label, info.size, ratio))
    return "\n".join(lines)


def _bounded_map(pool, func, items, ahead):
    """pool.map in order, with at most `ahead` results waiting."""
    import collections
    pending = collections.deque()
    try:
        for item in items:
            pending.append(pool.submit(func, item))
            if len(pending) >= ahead:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
    finally:
        for f in pending:
            f.cancel()


# Datasets beside the frames that keep each CBF file's name and header text.
_CBF_TEXTS = ("cbf_file_name", "cbf_header_contents", "cbf_header_convention")


def _to_hdf5(source, target, dataset, compression, per_chunk, jobs, err):
    import concurrent.futures
    from . import h5
    paths = list(_expand([source]))
    if not paths:
        err.write("tavrix-cbf: %s: no CBF files\n" % source)
        return 1
    texts = []

    def frames(images):
        for path, image in zip(paths, images):
            header = image.header
            texts.append((os.path.basename(path), header.get("_array_data.header_contents", ""),
                          header.get("_array_data.header_convention", "")))
            yield image.data

    import h5py
    name = dataset or h5.DEFAULT_DATASET
    if _is_hdf5(target):
        with h5py.File(target, "r") as f:
            if name in f:
                err.write("tavrix-cbf: convert: %s holds %s already: give another --dataset or another file\n"
                          % (target, name))
                return 1
    # One safe write: a new file appears only once complete; an existing
    # one keeps its other datasets (the stack's own name is refused).
    with h5.writing(target) as f, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        h5.write(f, dataset, frames(_bounded_map(pool, cbf.read, paths, 2 * jobs)), compression,
                 frames_per_chunk=per_chunk, threads=jobs)
        group = f[dataset or h5.DEFAULT_DATASET].parent
        for k, name in enumerate(_CBF_TEXTS):
            group.create_dataset(name, data=[t[k] for t in texts], dtype=h5py.string_dtype())
    return 0


def _to_cbf(source, target, jobs, err):
    import concurrent.futures
    from . import h5
    path, dataset, index = source
    with h5.Reader(path, dataset) as reader:
        if index is not None and index >= reader.frames:
            err.write("tavrix-cbf: %s::%s[%d]: frame %d outside the %d frames\n"
                      % (path, reader.dataset, index, index, reader.frames))
            return 1
        start, stop = (0, reader.frames) if index is None else (index, index + 1)
        if reader.dtype.newbyteorder("=") not in cbf.ELEMENT_TYPES:
            err.write("tavrix-cbf: %s::%s: %s pixels have no CBF element type\n"
                      % (path, reader.dataset, reader.dtype))
            return 1
        texts = [[None] * reader.frames for _ in _CBF_TEXTS]
        group = reader._dset.parent
        for k, name in enumerate(_CBF_TEXTS):
            if name in group and group[name].shape == (reader.frames,):
                texts[k] = [v.decode("utf-8") if isinstance(v, bytes) else v for v in group[name][()]]
        stem = os.path.splitext(os.path.basename(path))[0]
        # Frames are numbered from 0, as FILE::/dataset[k] and the curves of `integrate` are.
        names = [n or "%s_%05d.cbf" % (stem, k) for k, n in enumerate(texts[0])]
        if len(set(names)) != len(names):
            names = ["%s_%05d.cbf" % (stem, k) for k in range(reader.frames)]
        os.makedirs(target, exist_ok=True)

        def save(job):
            k, frame = job
            cbf.write(os.path.join(target, os.path.basename(names[k])), frame,
                      header_contents=texts[1][k] or "", convention=texts[2][k] or None)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for _ in _bounded_map(pool, save, enumerate(reader.iter_frames(start, stop, threads=jobs), start),
                                  2 * jobs):
                pass
    return 0


def _convert(args, jobs, err):
    from . import h5
    source = _hdf5_target(args.source)
    try:
        if source is not None:
            return _to_cbf(source, args.target, jobs, err)
        return _to_hdf5(args.source, args.target, args.dataset, None if args.compression == "none"
                        else args.compression, args.frames_per_chunk, jobs, err)
    except (ValueError, TypeError, OSError, ImportError, RuntimeError) as exc:
        err.write("tavrix-cbf: convert: %s\n" % exc)
        return 1


def _guarded(work, path):
    """(True, result), (False, message), or (None, "no such file"): one bad file does not stop the run.

    Running out of memory on one file (a huge frame under a memory limit)
    is that file's failure too: the files after it are still worked on.
    """
    try:
        return True, work(path)
    except FileNotFoundError:
        return None, "no such file"             # missing, not damaged
    except MemoryError as exc:
        return False, "out of memory%s" % (": %s" % exc if str(exc) else "")
    except (ValueError, OSError) as exc:
        message = str(exc)
        prefix = "%s: " % (path,)
        return False, message[len(prefix):] if message.startswith(prefix) else message


def _frame_shape(item):
    """The (rows, columns) of an item's frames from its header alone, or None when that cannot tell."""
    try:
        if isinstance(item, _Frame):
            shape = _h5_item_reader(item).shape
            return tuple(shape[-2:]) if len(shape) >= 2 else None
        header = cbf.read_header(item)
        return (int(header.get("X-Binary-Size-Second-Dimension", "1")),
                int(header["X-Binary-Size-Fastest-Dimension"]))
    except (ValueError, OSError, KeyError):
        return None                             # the item's own work says why


def _mask_mismatch(mask_path, first):
    """Why the mask does not fit the frames (said once, before any work), or None."""
    try:
        shape = np.load(mask_path, mmap_mode="r", allow_pickle=False).shape
    except (ValueError, OSError):
        return None                             # reported where the mask is loaded
    frames = _frame_shape(first)
    if len(shape) != 2 or frames is None or tuple(shape) == frames:
        return None
    return ("%s: the mask's shape %s is not the frames' shape %s (of %s); no frame was worked on"
            % (mask_path, tuple(shape), frames, first))


# ---- integration ---------------------------------------------------------

# What a run of `integrate` sets up for every frame (picklable, hashable).
_IntegrationSettings = collections.namedtuple(
    "_IntegrationSettings", "poni mask bins unit range polarization solid_angle error_model")


@functools.lru_cache(maxsize=4)
def _mask_array(mask_path):
    mask = np.load(mask_path, allow_pickle=False)
    if mask.ndim != 2 or mask.dtype.kind not in "biu":
        raise ValueError("%s: a mask is a 2-D array of booleans (True: left out); got %s of shape %s"
                         % (mask_path, mask.dtype, mask.shape))
    return mask != 0


@functools.lru_cache(maxsize=4)
def _integrator(settings, shape, header_geometry):
    """The Integrator of a set-up and frame shape, made once per process: one plan per worker, not per frame."""
    from .integrate import Integrator
    options = dict(shape=shape, bins=settings.bins, unit=settings.unit, range=settings.range,
                   polarization=settings.polarization, solid_angle=settings.solid_angle,
                   error_model=settings.error_model,
                   mask=None if settings.mask is None else _mask_array(settings.mask))
    if settings.poni is not None:
        return Integrator(poni=settings.poni, **options)
    return Integrator(**dict(header_geometry, **options))


def _curve_name(item):
    if isinstance(item, _Frame):
        return "%s_%05d.dat" % (os.path.splitext(os.path.basename(item.path))[0], item.index or 0)
    base = os.path.basename(item)
    return (base[:-4] if base.endswith(".cbf") else base) + ".dat"


def _analysis_record(curve):
    """The analysis of a curve in tavrix-sas's JSON layout (its units stated), or {"error": ...}."""
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            a = curve.analyse()
        except (RuntimeError, ValueError) as exc:
            return {"error": str(exc)}
    record = {"points": int(np.count_nonzero(curve.count))}
    record.update(a.json_record("nm" if curve.unit == "q_nm^-1" else "A"))
    del caught  # what the library said is in "messages"
    return record


def _integrate(settings, outdir, analyse, item):
    """Integrate one frame into OUTDIR/<name>.dat; its JSON line of the analysis, or None."""
    from .integrate import geometry_from_parameters
    header_geometry = None
    if isinstance(item, _Frame):
        if item.index is None:
            raise ValueError("not a stack of frames")
        data = _h5_frame(item)
        if settings.poni is None:
            raise ValueError("an HDF5 frame has no header to take the geometry from: give --poni")
    else:
        image = cbf.read(item)
        data = image.data
        if settings.poni is None:
            try:
                header_geometry = tuple(sorted(geometry_from_parameters(image.parameters).items()))
            except ValueError as exc:
                raise ValueError("%s, and no --poni file was given" % exc) from None
    curve = _integrator(settings, data.shape, header_geometry).integrate1d(data)
    target = os.path.join(outdir, _curve_name(item))
    curve.save(target)
    if not analyse:
        return None
    record = {"file": str(item), "curve": target}
    record.update(_analysis_record(curve))
    return json.dumps(record)


def _prepare_integrator(settings, item):
    """Make the plan of the first frame's set-up in this process, so that forked workers share it.

    Worker processes forked after this inherit the plan (read-only memory,
    shared page by page); any that are not make their own on their first
    frame. Nothing is reported here: a frame that cannot be read is
    reported by its own work.
    """
    from .integrate import geometry_from_parameters
    if isinstance(item, _Frame):
        return
    try:
        header = cbf.read_header(item)
        shape = (int(header.get("X-Binary-Size-Second-Dimension", "1")),
                 int(header["X-Binary-Size-Fastest-Dimension"]))
        geometry = None
        if settings.poni is None:
            parameters = cbf.header_parameters(header.get("_array_data.header_contents", ""))
            geometry = tuple(sorted(geometry_from_parameters(parameters).items()))
        _integrator(settings, shape, geometry)
    except (ValueError, OSError, KeyError):
        pass


def _integration_settings(args, parser):
    if args.bins < 1:
        parser.error("--bins must be 1 or more")
    if args.analyse and not args.unit.startswith("q_"):
        parser.error("--analyse needs a curve over q (--unit q_A^-1 or q_nm^-1)")
    for name in (args.poni, args.mask):
        if name is not None and not os.path.isfile(name):
            parser.error("no such file: %s" % name)
    try:
        if args.poni is not None:
            from .integrate import read_poni
            read_poni(args.poni)
        if args.mask is not None:
            _mask_array(args.mask)
    except (ValueError, OSError) as exc:
        parser.error(str(exc))
    os.makedirs(args.output, exist_ok=True)
    return _IntegrationSettings(args.poni, args.mask and os.path.abspath(args.mask), args.bins, args.unit,
                                None if args.range is None else tuple(args.range), args.polarization,
                                not args.no_solid_angle, args.error_model)


# ---- a quick look at a frame -------------------------------------------------

def _beam_centre(image, poni):
    """(column, row) of the direct beam in pixel-index coordinates, or None when nothing tells it."""
    from .integrate import beam_centre, geometry_from_parameters, read_poni
    try:
        g = read_poni(poni) if poni is not None else geometry_from_parameters(image.parameters)
    except (ValueError, OSError):
        return None
    if not g.get("pixel1") or not g.get("pixel2"):
        return None
    centre = beam_centre(g)
    if centre is None:
        return None
    # Measured from the outer corner of the first pixel; index i has its centre at i + 0.5.
    return centre[1] - 0.5, centre[0] - 0.5


# What show draws: the pixels, the header's numbers (none for an HDF5 frame), the name in the title.
_Picture = collections.namedtuple("_Picture", "data parameters name")


def _picture(name):
    """The frame `name` stands for: a CBF file, an HDF5 file's first frame, or FILE::/dataset[k]."""
    target = _hdf5_target(name)
    if target is None:
        image = cbf.read(name)
        return _Picture(image.data, image.parameters, os.path.basename(name))
    from . import h5
    path, dataset, index = target
    with h5.Reader(path, dataset) as reader:
        index = index or 0
        try:
            data = reader.read(index, threads=1)
        except IndexError as exc:
            raise ValueError(str(exc)) from None
        if data.ndim != 2:
            raise ValueError("%s::%s: %d-D, not a stack of 2-D frames" % (path, reader.dataset, len(reader.shape)))
        return _Picture(data, {}, "%s::%s[%d]" % (os.path.basename(path), reader.dataset, index))


def _show(args, err):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    from matplotlib.colors import ListedColormap, LogNorm
    try:
        image = _picture(args.file)
        mask = None if args.mask is None else _mask_array(args.mask)
        if mask is not None and mask.shape != image.data.shape:
            raise ValueError("the mask's shape %s is not the frame's %s" % (mask.shape, image.data.shape))
    except (ValueError, OSError) as exc:
        err.write("tavrix-cbf: %s\n" % exc)
        return 1
    data = image.data.astype(np.float64)
    flagged = data < 0                                  # the detector's gaps and bad pixels
    positive = data[data > 0]
    low, top = (float(v) for v in np.percentile(positive, (1, 99.9))) if positive.size else (1.0, 10.0)
    low = max(1.0, min(low, top / 10))
    top = max(top, 10 * low)
    # A log scale masks zeros as it masks NaN: zeros go below the scale
    # (its lowest colour), flags are NaN (a colour of their own).
    shown = np.where(flagged, np.nan, np.where(data > 0, data, low / 2))
    rows, columns = data.shape
    scale = 8.0 / max(rows, columns)
    fig, ax = plt.subplots(figsize=(max(3.0, columns * scale) + 1.5, max(3.0, rows * scale)), layout="constrained")
    cmap = plt.get_cmap("viridis").copy()
    cmap.set_under(cmap(0.0))                           # zero counts: the scale's lowest colour
    cmap.set_bad(_FLAG_COLOUR)                          # the detector's flags
    drawn = ax.imshow(shown, cmap=cmap, norm=LogNorm(vmin=low, vmax=top), interpolation="nearest",
                      origin="upper")
    bar = fig.colorbar(drawn, ax=ax, label="counts", extend="both")
    ticks = _colour_bar_ticks(low, top)
    bar.set_ticks(ticks, labels=["%g" % t for t in ticks])
    bar.ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    notes = ["detector flags in %s" % _FLAG_COLOUR] if flagged.any() else []
    if mask is not None and mask.any():
        ax.imshow(np.ma.masked_where(~mask, np.ones_like(data)), cmap=ListedColormap(["red"]), alpha=0.5,
                  interpolation="nearest", origin="upper")
        notes.append("mask in red")
    centre = _beam_centre(image, args.poni)
    if centre is not None:
        ax.plot(*centre, marker="+", color="red", markersize=18, markeredgewidth=1.5, label="beam centre")
        ax.set_xlim(-0.5, columns - 0.5)
        ax.set_ylim(rows - 0.5, -0.5)
        ax.legend(loc="upper right", fontsize="small")
    ax.set_title("%s (%d x %d %s)%s" % (image.name, rows, columns, image.data.dtype,
                                        "".join(", " + note for note in notes)), fontsize="small")
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    import io
    picture = io.BytesIO()
    fig.savefig(picture, dpi=100, format="png")
    plt.close(fig)
    try:
        _output.write_bytes(args.output, picture.getbuffer())
    except OSError as exc:
        err.write("tavrix-cbf: writing %s failed: %s\n" % (args.output, exc.strerror or exc))
        return 1
    return 0


_FLAG_COLOUR = "magenta"        # far from every colour of the scale


def _colour_bar_ticks(low, top):
    """Labels along a log scale from `low` to `top`: round numbers in every decade, the ends where few fall.

    Matplotlib's own labels only the powers of ten, one or none on a scale
    of a decade or two.
    """
    decades = np.log10(top / low)
    mantissas = (1, 2, 5) if decades < 3 else (1, 3) if decades < 5 else (1,)
    ticks = [m * 10.0 ** e for e in range(int(np.floor(np.log10(low))), int(np.ceil(np.log10(top))) + 1)
             for m in mantissas if low <= m * 10.0 ** e <= top]
    if len(ticks) < 3:
        ticks = sorted(set(ticks) | {float("%.2g" % low), float("%.2g" % top)})
    return ticks


# ---- driving ------------------------------------------------------------

def _expand(names, whole_datasets=False):
    for name in names:
        target = _hdf5_target(name)
        if target is not None:
            yield from _h5_items(*target, whole=whole_datasets)
        elif os.path.isdir(name):
            for entry in sorted(os.listdir(name)):
                if entry.endswith(".cbf") and not entry.startswith("."):
                    yield os.path.join(name, entry)
        else:
            yield name


class _Progress:
    """A one-line bar on standard error, when it is a terminal."""

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream
        self.shown = stream.isatty() and total > 1
        self.start = self.last = time.monotonic()
        self.done = 0

    def step(self):
        self.done += 1
        now = time.monotonic()
        if self.shown and (now - self.last >= 0.1 or self.done == self.total):
            self.last = now
            width = 30
            filled = width * self.done // self.total
            rate = self.done / max(now - self.start, 1e-9)
            self.stream.write("\r[%s%s] %d/%d files, %.1f/s " % ("#" * filled, "." * (width - filled), self.done,
                                                                self.total, rate))
            self.stream.flush()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _results(work, paths, jobs):
    """(ok, result) per path in order, computed on `jobs` processes."""
    guarded = functools.partial(_guarded, work)
    if jobs == 1:
        return map(guarded, paths)
    import concurrent.futures
    pool = concurrent.futures.ProcessPoolExecutor(jobs)
    chunksize = max(1, min(16, len(paths) // (8 * jobs)))
    results = pool.map(guarded, paths, chunksize=chunksize)

    def ordered():
        try:
            yield from results
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    return ordered()


def _parser():
    parser = argparse.ArgumentParser(prog="tavrix-cbf", description="Look into, check and measure CBF files.",
                                     epilog="A FILE that is a folder stands for the *.cbf files in it. Exit "
                                            "status: 0 all files read, 1 some file could not be, 2 usage.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("files", nargs="+", metavar="FILE")
    common.add_argument("--jobs", "-j", type=int, default=1, metavar="N",
                        help="run on N processes (0: one per processor; default 1)")
    sub.add_parser("info", parents=[common], help="dimensions, element type, header fields, compressed ratio")
    vf = sub.add_parser("verify", parents=[common], help="decode and check the MD5 of each file; non-zero exit "
                                                        "status on any damaged or missing file (a file without "
                                                        "Content-MD5 is decoded and said to be unverified)")
    vf.add_argument("--require-md5", action="store_true", help="a file without Content-MD5 fails too")
    st = sub.add_parser("stats", parents=[common], help="per-file sum, mean over the valid pixels, their "
                                                       "number, centroid and ROI means as CSV (negative pixels, "
                                                       "the detector's flags, are no data: 0 in the sum and "
                                                       "the centroid, left out of the means); a file whose "
                                                       "Content-MD5 does not match is reported on standard "
                                                       "error and gets no row")
    st.add_argument("--no-verify", action="store_true", help="skip the Content-MD5 check (faster; a damaged "
                                                             "file then gives a row of wrong numbers)")
    st.add_argument("--roi", metavar="MASK.npy", help="2-D mask of the frame's shape: booleans (one region) or "
                                                     "region numbers 1..K (0: none); adds columns roi_1..roi_K")
    cv = sub.add_parser("convert", help="a folder of CBF files into one HDF5 stack (file names and header texts "
                                        "kept beside it), or an HDF5 stack back into CBF files in a folder")
    cv.add_argument("source", metavar="SOURCE", help="a folder of CBF files, or an HDF5 file or FILE::/dataset")
    cv.add_argument("target", metavar="TARGET", help="the HDF5 file to write, or the folder for the CBF files")
    cv.add_argument("--compression", default="bitshuffle-lz4", choices=["bitshuffle-lz4", "bitshuffle", "lz4",
                                                                        "lzf", "none"])
    cv.add_argument("--dataset", default=None, help="dataset of the stack (default /entry/data/data, NeXus layout)")
    cv.add_argument("--frames-per-chunk", type=int, default=1, metavar="N")
    cv.add_argument("--jobs", "-j", type=int, default=0, metavar="N",
                    help="threads that decode and code (0: one per processor; default 0)")
    ig = sub.add_parser("integrate", parents=[common],
                        help="azimuthal integration: one curve file (q, I, sigma) per frame in OUTDIR; with "
                             "--analyse one JSON line of the automatic analysis per frame")
    ig.add_argument("--output", "-o", required=True, metavar="OUTDIR", help="folder for the curve files")
    ig.add_argument("--poni", metavar="GEOM.poni", help="calibration file; default: the geometry of each CBF "
                                                        "file's header lines (distance, wavelength, pixel size, "
                                                        "beam centre)")
    ig.add_argument("--mask", metavar="MASK.npy", help="2-D booleans of the frame's shape, True: left out "
                                                       "(negative pixels, the detector's flags, always are)")
    ig.add_argument("--bins", type=int, default=1000, metavar="N", help="radial bins (default 1000)")
    ig.add_argument("--unit", default="q_A^-1", choices=["q_A^-1", "q_nm^-1", "2th_deg", "r_mm"])
    ig.add_argument("--range", type=float, nargs=2, metavar=("LOW", "HIGH"), help="radial range in --unit")
    ig.add_argument("--polarization", type=float, metavar="F", help="polarization factor in [-1, 1]")
    ig.add_argument("--no-solid-angle", action="store_true", help="no solid-angle correction")
    ig.add_argument("--error-model", default="poisson", choices=["poisson", "azimuthal"])
    ig.add_argument("--analyse", action="store_true", help="Guinier/Porod analysis of each curve, one JSON line "
                                                           "per frame on standard output")
    sh = sub.add_parser("show", help="draw one frame as a PNG: logarithmic colour scale, masked and flagged "
                                     "pixels, the beam centre")
    sh.add_argument("file", metavar="FILE")
    sh.add_argument("--output", "-o", required=True, metavar="PNG")
    sh.add_argument("--mask", metavar="MASK.npy")
    sh.add_argument("--poni", metavar="GEOM.poni", help="for the beam centre (default: the header's Beam_xy)")
    return parser


def main(argv=None):
    """Run the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "show":
        return _show(args, sys.stderr)
    if args.jobs < 0:
        parser.error("--jobs must be 0 or more")
    jobs = args.jobs or parallel.default_jobs()
    out, err = sys.stdout, sys.stderr
    if args.command == "convert":
        if args.frames_per_chunk < 1:
            parser.error("--frames-per-chunk must be 1 or more")
        return _convert(args, jobs, err)
    empty = [name for name in args.files if os.path.isdir(name) and not any(_expand([name]))]
    if empty:
        for name in empty:
            err.write("tavrix-cbf: no CBF files in %s\n" % name)
        return 1
    paths = list(_expand(args.files, whole_datasets=args.command == "info"))
    mask_path = getattr(args, "roi", None) or getattr(args, "mask", None)
    if mask_path is not None and paths and args.command in ("stats", "integrate"):
        problem = _mask_mismatch(mask_path, paths[0])
        if problem:
            err.write("tavrix-cbf: %s\n" % problem)
            return 1
    if jobs > 1:
        _h5_forget()            # no HDF5 file open across the fork of the worker processes

    header = None
    if args.command == "info":
        work = _info
    elif args.command == "verify":
        work = functools.partial(_verify, args.require_md5)
    elif args.command == "integrate":
        settings = _integration_settings(args, parser)
        if jobs > 1 and paths:
            _prepare_integrator(settings, paths[0])
        work = functools.partial(_integrate, settings, args.output, args.analyse)
    else:
        if args.roi is not None:
            try:
                regions = len(_regions(args.roi))
            except (ValueError, OSError) as exc:
                err.write("tavrix-cbf: %s\n" % exc)
                return USAGE_ERROR
        else:
            regions = 0
        work = functools.partial(_stats, args.roi, not args.no_verify)
        header = ["file", "rows", "columns", "sum", "mean", "valid_pixels", "centroid_x", "centroid_y"]
        header += ["roi_%d" % (k + 1) for k in range(regions)]
    writer = csv.writer(out, lineterminator="\n") if header else None

    progress = _Progress(len(paths), err)
    failed = 0
    try:
        if writer:
            writer.writerow(header)
        for path, (ok, result) in zip(paths, _results(work, paths, min(jobs, max(1, len(paths))))):
            progress.step()
            if not ok:
                failed += 1
                if args.command == "verify" and ok is not None:
                    out.write("%s: DAMAGED: %s\n" % (path, result))
                else:
                    if progress.shown:
                        err.write("\r\033[K")
                    err.write("tavrix-cbf: %s: %s\n" % (path, result))
                    if args.command == "integrate" and args.analyse:
                        out.write(json.dumps({"file": str(path), "error": result}) + "\n")
            elif writer:
                # float.__repr__: the shortest text that reads back as the same double.
                writer.writerow([float.__repr__(float(v)) if isinstance(v, float) else v for v in result])
            elif result is not None:
                out.write(result + "\n")
    except KeyboardInterrupt:
        progress.close()
        err.write("tavrix-cbf: interrupted\n")
        return 130
    except BrokenPipeError:
        # The reader of the output went away (e.g. `| head`): stop quietly.
        _drop_output(out)
        return 1
    except OSError as exc:
        return _output_failed(out, err, exc)
    progress.close()
    try:
        out.flush()
    except OSError as exc:
        return _output_failed(out, err, exc)
    if failed:
        err.write("tavrix-cbf: %d of %d files could not be read\n" % (failed, len(paths)))
    return 1 if failed else 0


def _drop_output(out):
    """Point standard output at /dev/null, so that the interpreter's last flush has nowhere to fail."""
    try:
        fd = out.fileno()
    except (AttributeError, OSError, ValueError):   # not a file: nothing is flushed at exit
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def _output_failed(out, err, exc):
    """A write or the flush of the output failed (a full disk): say so, exit 1."""
    err.write("tavrix-cbf: writing the output failed: %s\n" % (exc.strerror or exc))
    _drop_output(out)
    return 1


def entry():
    """Console-script entry point."""
    sys.exit(main())


if __name__ == "__main__":
    entry()
