"""The library's bit transposition and bitshuffle-LZ4 blocks beside Debian's bitshuffle.

For the same elements and block, KV_BitShuffle must give exactly what
bitshuffle.bitshuffle gives, and KV_CompressBitshuffleLZ4 the 12-byte
header followed by exactly what bitshuffle.compress_lz4 gives; each library
decodes the other's output. The library is loaded from TAVRIX_LIBRARY.
"""
import ctypes
import os

import numpy as np
import pytest

bitshuffle = pytest.importorskip("bitshuffle")
LIBRARY = os.environ.get("TAVRIX_LIBRARY")
if not LIBRARY:
    pytest.skip("TAVRIX_LIBRARY not set", allow_module_level=True)

lib = ctypes.CDLL(LIBRARY)
_VP, _U64, _U32, _I64 = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_int64
for name, args in [("KV_BitShuffle", (_VP, _VP, _U64, _U32, _U32)), ("KV_BitUnshuffle", (_VP, _VP, _U64, _U32, _U32)),
                   ("KV_CompressBitshuffleLZ4", (_VP, _U64, _U32, _U32, _VP, _U64)),
                   ("KV_DecompressBitshuffleLZ4", (_VP, _U64, _VP, _U64, _U32))]:
    getattr(lib, name).argtypes = args
    getattr(lib, name).restype = _I64
lib.KV_CmpBufSzBitshuffleLZ4.argtypes = (_U64, _U32, _U32)
lib.KV_CmpBufSzBitshuffleLZ4.restype = _U64

CASES = [(dtype, count, block) for dtype in ("u1", "u2", "u4", "u8", "f4")
         for count in (7, 1000, 3001, 20007) for block in (0, 8, 64, 1000)]


def elements(dtype, count, seed):
    rng = np.random.default_rng(seed)
    return (rng.poisson(5, count) + (rng.random(count) < 0.01) * rng.integers(0, 60000, count)).astype(dtype)


@pytest.mark.parametrize("dtype, count, block", CASES)
def test_same_bytes_as_debian_bitshuffle(dtype, count, block):
    data = elements(dtype, count, count + block)
    size = data.itemsize
    want = bitshuffle.bitshuffle(data, block).tobytes()
    got = np.empty(data.nbytes, np.uint8)
    assert lib.KV_BitShuffle(data.ctypes.data, got.ctypes.data, count, size, block) == data.nbytes
    assert got.tobytes() == want
    back = np.empty_like(data)
    assert lib.KV_BitUnshuffle(got.ctypes.data, back.ctypes.data, count, size, block) == data.nbytes
    np.testing.assert_array_equal(back, data)

    peer = bitshuffle.compress_lz4(data, block).tobytes()
    chunk = np.empty(lib.KV_CmpBufSzBitshuffleLZ4(count, size, block), np.uint8)
    written = lib.KV_CompressBitshuffleLZ4(data.ctypes.data, count, size, block, chunk.ctypes.data, chunk.size)
    assert written > 12
    assert chunk[12:written].tobytes() == peer
    decoded = bitshuffle.decompress_lz4(chunk[12:written].copy(), data.shape, data.dtype, block)
    np.testing.assert_array_equal(decoded, data)
    assert lib.KV_DecompressBitshuffleLZ4(chunk.ctypes.data, written, back.ctypes.data, back.nbytes, size) == data.nbytes
    np.testing.assert_array_equal(back, data)
