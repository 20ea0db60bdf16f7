#!/usr/bin/python3
"""Writes the raw HDF5 chunks that test_bitshuffle.cpp compares with.

Each case is a one-chunk dataset written by h5py with the filters of
hdf5plugin, read back with read_direct_chunk and stored as <name>.bin. The
data come from a formula that the test computes again:
x_i = (i * 2654435761 + seed) mod 2^32, element_i = (x_i >> 7) % modulus
(modulus 0: x_i itself, times 0x100000001 for 8-byte elements), cast to
the element type.
"""
import os

import h5py
import hdf5plugin
import numpy as np

# name, element size, count, seed, modulus, filter
CASES = [
    ("bslz4_u32_3001", 4, 3001, 1, 10, hdf5plugin.Bitshuffle(nelems=0, cname="lz4")),
    ("bslz4_u16_5003_b256", 2, 5003, 2, 1000, hdf5plugin.Bitshuffle(nelems=256, cname="lz4")),
    ("bslz4_u8_20001", 1, 20001, 3, 4, hdf5plugin.Bitshuffle(nelems=0, cname="lz4")),
    ("bslz4_u64_1029", 8, 1029, 4, 0, hdf5plugin.Bitshuffle(nelems=0, cname="lz4")),
    ("bs_u32_3001_b64", 4, 3001, 5, 300, hdf5plugin.Bitshuffle(nelems=64, cname="none")),
    ("lz4_u32_3001", 4, 3001, 6, 10, hdf5plugin.LZ4()),
    ("lz4_u32_3001_b1000", 4, 3001, 7, 0, hdf5plugin.LZ4(nbytes=1000)),
]


def elements(size, count, seed, modulus):
    x = (np.arange(count, dtype=np.uint64) * 2654435761 + seed) & 0xFFFFFFFF
    if modulus:
        x = (x >> 7) % modulus
    elif size == 8:
        x = x * 0x100000001
    return x.astype("<u%d" % size)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    scratch = os.path.join(here, "scratch.h5")
    for name, size, count, seed, modulus, compression in CASES:
        data = elements(size, count, seed, modulus)
        with h5py.File(scratch, "w") as f:
            f.create_dataset("d", data=data, chunks=data.shape, **compression)
        with h5py.File(scratch, "r") as f:
            _, raw = f["d"].id.read_direct_chunk((0,))
        with open(os.path.join(here, name + ".bin"), "wb") as out:
            out.write(raw)
    os.remove(scratch)


if __name__ == "__main__":
    main()
