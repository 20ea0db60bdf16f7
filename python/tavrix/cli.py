"""tavrix-cbf: look into, check and measure CBF files from the shell.

    tavrix-cbf info FILE...                 dimensions, element type, fields, ratio
    tavrix-cbf verify FILE...               decode and MD5 check, one line per file
    tavrix-cbf stats FILE... [--roi MASK] [--no-verify]
                                            sum, mean, centroid, ROI means as CSV

A FILE that is a folder stands for the ``*.cbf`` files in it, in name
order. ``--jobs N`` runs the files on N processes. A progress bar goes to
standard error when it is a terminal. The exit status is 0 when every file
was read, 1 when any could not be, 2 for a wrong command line.
"""

import argparse
import csv
import functools
import os
import sys
import time

import numpy as np

from . import cbf, parallel, stats

USAGE_ERROR = 2


# ---- the per-file work (module level, so that processes can run it) ----

def _info(path):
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


def _verify(path):
    image = cbf.read(path, verify=True)
    return "%s: OK (%d x %d %s)" % (path, image.data.shape[0], image.data.shape[1], image.data.dtype)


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


def _roi_means(pixels, regions):
    """Mean of each region over its valid pixels (not negative), exact sums, as Python floats.

    The library's ROI means are single precision and count flagged pixels
    as 0; a table of results wants every digit and the flags left out.
    """
    values = pixels.reshape(-1)[regions.indices].astype(np.int64)
    valid = values >= 0
    sizes = regions.sizes.astype(np.int64)
    starts = np.concatenate(([0], np.cumsum(sizes)[:-1])) if sizes.size else sizes
    filled = sizes > 0
    sums = np.zeros(sizes.size, np.int64)
    counts = np.zeros(sizes.size, np.int64)
    if values.size:
        # Regions lie in runs of the index list; reduceat sums each run (an
        # empty run would give the next entry, hence the filter).
        sums[filled] = np.add.reduceat(np.where(valid, values, 0), starts[filled])
        counts[filled] = np.add.reduceat(valid.astype(np.int64), starts[filled])
    return [int(t) / int(c) if c else float("nan") for t, c in zip(sums, counts)]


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


def _stats(mask_path, verify, path):
    image = cbf.read(path, verify="present" if verify else False)
    data = image.data
    if mask_path is not None:
        regions = _regions(mask_path)
        if regions.shape != data.shape:
            raise ValueError("%s: the mask's shape %s is not the frame's %s" % (path, regions.shape, data.shape))
        roi = _roi_means(data, regions)             # before counts() clears the flags
    # Negative pixels are the detector's flags (gaps, bad pixels): no data.
    valid = int(data.size - np.count_nonzero(data < 0)) if data.dtype.kind == "i" else data.size
    pixels = counts(data)
    total = int(pixels.sum(dtype=np.uint64))
    m = stats.moments(pixels)
    row = [path, pixels.shape[0], pixels.shape[1], total, total / valid if valid else float("nan"), valid,
           m["cx"], m["cy"]]
    if mask_path is not None:
        row.extend(roi)
    return row


def _guarded(work, path):
    """(True, result) or (False, message): one bad file does not stop the run."""
    try:
        return True, work(path)
    except (ValueError, OSError) as exc:
        message = str(exc)
        prefix = "%s: " % path
        return False, message[len(prefix):] if message.startswith(prefix) else message


# ---- driving ------------------------------------------------------------

def _expand(names):
    for name in names:
        if os.path.isdir(name):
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
    sub.add_parser("verify", parents=[common], help="decode and check the MD5 of each file; non-zero exit "
                                                   "status on any damaged file")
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
    return parser


def main(argv=None):
    """Run the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.jobs < 0:
        parser.error("--jobs must be 0 or more")
    jobs = args.jobs or parallel.default_jobs()
    paths = list(_expand(args.files))
    out, err = sys.stdout, sys.stderr

    header = None
    if args.command == "info":
        work = _info
    elif args.command == "verify":
        work = _verify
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
    if writer:
        writer.writerow(header)

    progress = _Progress(len(paths), err)
    failed = 0
    try:
        for path, (ok, result) in zip(paths, _results(work, paths, min(jobs, max(1, len(paths))))):
            progress.step()
            if not ok:
                failed += 1
                if args.command == "verify":
                    out.write("%s: DAMAGED: %s\n" % (path, result))
                else:
                    if progress.shown:
                        err.write("\r\033[K")
                    err.write("tavrix-cbf: %s: %s\n" % (path, result))
            elif writer:
                # float.__repr__: the shortest text that reads back as the same double.
                writer.writerow([float.__repr__(float(v)) if isinstance(v, float) else v for v in result])
            else:
                out.write(result + "\n")
    except KeyboardInterrupt:
        progress.close()
        err.write("tavrix-cbf: interrupted\n")
        return 130
    except BrokenPipeError:
        # The reader of the output went away (e.g. `| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        return 1
    progress.close()
    if failed:
        err.write("tavrix-cbf: %d of %d files could not be read\n" % (failed, len(paths)))
    return 1 if failed else 0


def entry():
    """Console-script entry point."""
    sys.exit(main())


if __name__ == "__main__":
    entry()
