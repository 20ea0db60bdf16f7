#!/usr/bin/python3
"""Bitshuffle-LZ4 decoding on one thread: the library beside Debian's bitshuffle and memcpy.

Run from the repository after `make build`:

    PYTHONPATH=python TAVRIX_LIBRARY=build/libTavrix.so.0 /usr/bin/python3 python/bench_bitshuffle.py

The frame is 2048 x 2048 uint32 Poisson counts of mean 5 in one chunk with
the default block (8 KiB). The library decodes the filter's chunk
(KV_DecompressBitshuffleLZ4, through ctypes, the call on the calling
thread); Debian's python3-bitshuffle (OpenMP held to one thread) decodes the same blocks without the
12-byte header (bitshuffle.decompress_lz4, which writes the same blocks).
The three timings alternate, best of several repeats, in the same run.
"""

import os
import time

# Debian's bitshuffle is built with OpenMP: one thread, as the library's call.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np

import tavrix._lib as L

try:
    import bitshuffle
except ImportError:
    bitshuffle = None


def best(fns, repeat=15):
    """Best time of one call of each function, the calls alternating."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for t, fn in zip(times, fns):
            start = time.perf_counter()
            fn()
            t.append(time.perf_counter() - start)
    return [min(t) for t in times]


def main():
    rng = np.random.default_rng(1)
    frame = rng.poisson(5, (2048, 2048)).astype(np.uint32)
    count = frame.size
    capacity = L.KV_CmpBufSzBitshuffleLZ4(count, 4, 0)
    chunk = np.empty(capacity, np.uint8)
    size = L.KV_CompressBitshuffleLZ4(frame.ctypes.data, count, 4, 0, chunk.ctypes.data, capacity)
    assert size > 0
    out = np.empty_like(frame)
    copy = np.empty_like(frame)

    def tavrix_decode():
        got = L.KV_DecompressBitshuffleLZ4(chunk.ctypes.data, size, out.ctypes.data, out.nbytes, 4)
        assert got == out.nbytes

    fns = [lambda: np.copyto(copy, frame), tavrix_decode]
    names = ["memcpy (numpy copyto)", "libTavrix KV_DecompressBitshuffleLZ4"]
    if bitshuffle is not None:
        body = chunk[12:size].copy()
        peer = bitshuffle.decompress_lz4(body, frame.shape, frame.dtype, 2048)
        assert np.array_equal(peer, frame)
        fns.append(lambda: bitshuffle.decompress_lz4(body, frame.shape, frame.dtype, 2048))
        names.append("Debian bitshuffle.decompress_lz4")
    tavrix_decode()
    assert np.array_equal(out, frame)
    times = best(fns)
    print("2048x2048 uint32, mean 5 counts, chunk %d bytes (ratio %.2f)" % (size, frame.nbytes / size))
    for name, t in zip(names, times):
        print("  %-40s %7.2f ms  %6.2f GB/s  %5.2fx memcpy" % (name, t * 1e3, frame.nbytes / t / 1e9, times[0] / t))
    if bitshuffle is not None:
        print("  libTavrix / Debian bitshuffle: %.2fx" % (times[2] / times[1]))


if __name__ == "__main__":
    main()
