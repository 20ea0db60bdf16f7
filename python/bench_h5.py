"""Benchmarks of HDF5 stacks: tavrix.h5 reading and writing beside h5py with the filter plugins.

    PYTHONPATH=python TAVRIX_LIBRARY=build/libTavrix.so.0 /usr/bin/python3 python/bench_h5.py [--quick]

A stack of 2048x2048 uint32 frames of Poisson counts (mean 5), one chunk
per frame, is written by h5py through HDF5's filter pipeline (the plugins
that hdf5plugin finds) and by tavrix.h5, then read back by each. Every
figure stands beside h5py doing the same and beside a memcpy of the same
decoded bytes, measured in the same run, since the machine is shared and
absolute times drift. The files lie in the page cache (a temporary folder),
so the figures are those of the decoding, not of a disk.
"""

import argparse
import os
import shutil
import tempfile

import numpy as np

import tavrix
import tavrix.h5 as h5
from bench_files import best, load, table  # the same timing and printing as the CBF benchmarks

SHAPE = (2048, 2048)


def make_stack(count):
    rng = np.random.default_rng(1)
    stack = np.empty((count,) + SHAPE, np.uint32)
    base = rng.poisson(5, SHAPE).astype(np.uint32)
    for k in range(count):
        # Fresh counts for a few rows per frame keep the frames distinct at little cost.
        stack[k] = np.roll(base, 7919 * k)
        stack[k, :64] = rng.poisson(5, (64, SHAPE[1]))
    return stack


PEERS = {"bitshuffle-lz4": lambda p: dict(p.Bitshuffle(cname="lz4")),
         "lz4": lambda p: dict(p.LZ4()),
         "lzf": lambda p: {"compression": "lzf"},
         "shuffle-lz4": lambda p: dict(p.LZ4(), shuffle=True)}


def bench(folder, stack, compression, repeat, threads_list):
    import h5py
    import hdf5plugin
    peer_options = PEERS[compression](hdf5plugin)
    theirs_path = os.path.join(folder, "h5py-%s.h5" % compression)
    ours_path = os.path.join(folder, "tavrix-%s.h5" % compression)
    raw = stack.nbytes
    out = np.empty_like(stack)
    memcpy = best(lambda: np.copyto(out, stack), repeat)[0]
    del out

    def h5py_write():
        with h5py.File(theirs_path, "w") as f:
            f.create_dataset(h5.DEFAULT_DATASET, data=stack, chunks=(1,) + SHAPE, **peer_options)

    def h5py_read():
        with h5py.File(theirs_path, "r") as f:
            return f[h5.DEFAULT_DATASET][()]

    write_repeat = max(1, repeat // 2)
    h5py_w = best(h5py_write, write_repeat)
    writable = compression in h5.COMPRESSIONS           # the shuffled pipelines are only read
    writes = [(t, best(lambda t=t: h5.write(ours_path, None, stack, compression, threads=t, mode="w"), write_repeat))
              for t in threads_list] if writable else []
    stored = os.path.getsize(ours_path if writable else theirs_path)
    assert np.array_equal(h5py_read(), stack)
    h5py_r = best(h5py_read, repeat)
    reads = [(t, best(lambda t=t: h5.read(theirs_path, threads=t), repeat)) for t in threads_list]
    # Into one array read again and again (a viewer, a pipeline): no new pages to fault in.
    out = np.empty_like(stack)

    def h5py_read_into():
        with h5py.File(theirs_path, "r") as f:
            f[h5.DEFAULT_DATASET].read_direct(out)
    h5py_into = best(h5py_read_into, repeat)
    into = [(t, best(lambda t=t: h5.read(theirs_path, threads=t, out=out), repeat)) for t in threads_list]
    del out
    assert np.array_equal(h5.read(theirs_path), stack)
    if writable:
        with h5py.File(ours_path, "r") as f:
            assert np.array_equal(f[h5.DEFAULT_DATASET][()], stack)      # our file, read by the plugins

    one = dict(reads)[1][0]
    rows = [("", "best ms", "median ms", "ms/frame", "GB/s", "h5py/this", "this/memcpy", "1 thread/this")]

    def row(name, t, peer):
        return (name, "%8.1f" % (t[0] * 1e3), "%8.1f" % (t[1] * 1e3), "%7.2f" % (t[0] * 1e3 / len(stack)),
                "%6.2f" % (raw / t[0] / 1e9), "%6.2f" % (peer[0] / t[0]), "%6.2f" % (t[0] / memcpy))
    rows.append(row("h5py + plugin, HDF5 filter pipeline", h5py_r, h5py_r))
    for t, r in reads:
        rows.append(row("tavrix.h5.read, %d thread%s" % (t, "s" if t > 1 else ""), r, h5py_r)
                    + ("%6.2f" % (one / r[0]),))
    one_into = dict(into)[1][0]
    rows.append(row("h5py read_direct into one array", h5py_into, h5py_into))
    for t, r in into:
        rows.append(row("tavrix.h5.read(out=), %d thread%s" % (t, "s" if t > 1 else ""), r, h5py_into)
                    + ("%6.2f" % (one_into / r[0]),))
    rows.append(("memcpy of the %d decoded frames (%.0f MiB)" % (len(stack), raw / 2 ** 20), "%8.1f" % (memcpy * 1e3)))
    table("Reading %d frames of 2048x2048 uint32, mean 5 counts, %s, one chunk per frame, written by h5py "
          "(%.1f MiB stored, ratio %.2f); %s" % (len(stack), compression, os.path.getsize(theirs_path) / 2 ** 20,
                                                 raw / os.path.getsize(theirs_path), load()), rows)

    if not writable:
        os.remove(theirs_path)
        return
    one_w = dict(writes)[1][0]
    rows = [("", "best ms", "median ms", "ms/frame", "GB/s", "h5py/this", "this/memcpy", "1 thread/this")]
    rows.append(row("h5py + plugin, HDF5 filter pipeline", h5py_w, h5py_w))
    for t, w in writes:
        rows.append(row("tavrix.h5.write, %d thread%s" % (t, "s" if t > 1 else ""), w, h5py_w)
                    + ("%6.2f" % (one_w / w[0]),))
    rows.append(("memcpy of the %d frames" % len(stack), "%8.1f" % (memcpy * 1e3)))
    table("Writing the same stack, %s (tavrix.h5: %.1f MiB stored); %s"
          % (compression, stored / 2 ** 20, load()), rows)
    os.remove(theirs_path)
    os.remove(ours_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="20 frames, fewer repeats")
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--compression", action="append", choices=sorted(PEERS),
                        help="the filters to measure (default bitshuffle-lz4; may be given again)")
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default 1 and 8)")
    args = parser.parse_args()
    count = 20 if args.quick else args.frames
    repeat = 3 if args.quick else 5
    threads = sorted(set([1] + (args.threads or [8])))
    stack = make_stack(count)
    folder = tempfile.mkdtemp(prefix="tavrix-bench-h5-")
    try:
        print("libTavrix %s from %s; %s" % (tavrix.library_version(), tavrix.library_path, load()))
        for compression in args.compression or ["bitshuffle-lz4"]:
            codec = h5._CODECS.get(compression) or h5._SHUFFLED[h5.LZ4_FILTER]
            if not codec.available():
                print("\n%s: the library lacks the chunk codec; skipped" % compression)
                continue
            bench(folder, stack, compression, repeat, threads)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
