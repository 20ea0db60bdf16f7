"""Codecs against independent references: Python's zlib, a plain CBF encoder, numpy's shuffle."""

import ctypes
import struct
import sys
import zlib

import numpy as np
import pytest

import tavrix
from support import rng

DTYPES = [np.uint32, np.int32, np.uint16, np.int16]
SIZES = [0, 1, 2, 3, 15, 16, 17, 1000, 4099]
BLOCK_CODECS = [
    (tavrix.lz4_compress, tavrix.lz4_decompress),
    (tavrix.lzf_compress, tavrix.lzf_decompress),
    (tavrix.zlib_compress, tavrix.zlib_decompress),
    (tavrix.zrle_compress, tavrix.zrle_decompress),
    (tavrix.cbf_compress, tavrix.cbf_decompress),
]


def frames(dtype, size, seed=0):
    """Random counts, extremes (every delta width and wrap), zeros, a constant."""
    info = np.iinfo(dtype)
    r = rng(seed)
    yield r.poisson(5, size).astype(dtype)
    yield r.integers(info.min, info.max, size, dtype=dtype, endpoint=True)
    yield np.resize(np.array([info.min, info.max, 0, 127, -128 if info.min else 128, 32767, 32768 % (info.max + 1),
                              info.max - 1], dtype=np.int64).astype(dtype), size)
    yield np.zeros(size, dtype)


@pytest.mark.parametrize("compress,decompress", BLOCK_CODECS, ids=lambda f: getattr(f, "__name__", ""))
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("size", SIZES)
def test_round_trip(compress, decompress, dtype, size):
    for k, frame in enumerate(frames(dtype, size, seed=size)):
        frame = frame.reshape(1, -1) if k == 1 else frame
        data = compress(frame)
        assert isinstance(data, bytes)
        back = decompress(data, frame.shape, dtype)
        assert back.dtype == np.dtype(dtype) and back.shape == frame.shape
        np.testing.assert_array_equal(back, frame)


@pytest.mark.parametrize("compress,decompress", BLOCK_CODECS, ids=lambda f: getattr(f, "__name__", ""))
@pytest.mark.parametrize("size", [20000, 1 << 20])
def test_large_outputs_written_in_place_equal_the_copied_ones(compress, decompress, size, monkeypatch):
    """Outputs above the in-place threshold (and the huge-page one) against the plain copy."""
    from tavrix import _arrays
    frame = rng(size).poisson(300, size).astype(np.uint32)
    frame[::7] = rng(2).integers(0, 2 ** 31, frame[::7].size)
    data = compress(frame)
    assert type(data) is bytes and sys.getrefcount(data) == 2
    np.testing.assert_array_equal(decompress(data, frame.shape, frame.dtype), frame)
    monkeypatch.setattr(_arrays, "_API", None)
    copied = compress(frame)
    assert copied == data and hash(copied) == hash(data)


@pytest.mark.parametrize("capacity", [10, 1 << 16, 1 << 22])
def test_encoded_bytes_failures(capacity):
    from tavrix._arrays import encoded_bytes

    def fails(address, cap):
        raise RuntimeError("encoder failed")
    with pytest.raises(RuntimeError, match="encoder failed"):
        encoded_bytes(capacity, fails)
    if capacity >= 1 << 16:
        with pytest.raises(RuntimeError, match="wrote"):
            encoded_bytes(capacity, lambda address, cap: cap + 1)
    assert encoded_bytes(capacity, lambda address, cap: 0) == b""
    assert encoded_bytes(capacity, lambda address, cap: (ctypes.memset(address, 65, 3), 3)[1]) == b"AAA"


def test_non_contiguous_input_is_copied():
    frame = rng(1).integers(0, 1000, (64, 64), dtype=np.uint32)
    view = frame[::2, 1::3]
    for compress, decompress in BLOCK_CODECS:
        np.testing.assert_array_equal(decompress(compress(view), view.shape, view.dtype), view)


def cbf_reference(values, bits):
    """Plain byte-offset encoder written from the format description."""
    out = bytearray()
    prev = 0
    for v in values.astype(np.int64):
        d = int(v) - prev
        if bits == 32:
            d = (d + 2 ** 31) % 2 ** 32 - 2 ** 31
        prev = int(v)
        if -127 <= d <= 127:
            out += struct.pack("<b", d)
        elif bits == 16 or -32767 <= d <= 32767:
            out += b"\x80" + struct.pack("<H", d & 0xFFFF)
        else:
            out += b"\x80\x00\x80" + struct.pack("<I", d & 0xFFFFFFFF)
    return bytes(out)


@pytest.mark.parametrize("dtype,bits", [(np.uint32, 32), (np.int32, 32), (np.uint16, 16), (np.int16, 16)])
def test_cbf_bytes_equal_reference(dtype, bits):
    for frame in frames(dtype, 300, seed=7):
        if bits == 16:
            # the three-byte code holds the low 16 bits: keep |delta| below 2**15 for an unambiguous vector
            frame = (frame.astype(np.int64) % 20000).astype(dtype)
        assert tavrix.cbf_compress(frame) == cbf_reference(frame, bits)


def test_cbf_known_vector():
    frame = np.array([0, 1, 129, 40000, 0, 0xFFFFFFFF], np.uint32)
    assert tavrix.cbf_compress(frame).hex() == "00" "01" "808000" "800080bf9b0000" "800080c063ffff" "ff"
    assert tavrix.cbf_compress(frame) == cbf_reference(frame, 32)
    assert tavrix.cbf_compress(np.array([5, -5], np.int16)) == bytes([5, 0xF6])


@pytest.mark.parametrize("level", [-1, 0, 1, 9])
def test_zlib_interoperates_with_python_zlib(level):
    data = rng(2).poisson(3, 50000).astype(np.uint16)
    ours = tavrix.zlib_compress(data, level=level)
    assert zlib.decompress(ours) == data.tobytes()
    theirs = zlib.compress(data.tobytes(), 6)
    np.testing.assert_array_equal(tavrix.zlib_decompress(theirs, data.shape, data.dtype), data)


def test_zrle_known_vectors():
    assert tavrix.zrle_compress(bytes([1, 0, 0, 9, 10])) == bytes([1, 0, 2, 9, 10])
    assert tavrix.zrle_compress(bytes([5]) + bytes(300) + bytes([7, 8])) == bytes([5, 0, 0xAC, 2, 7, 8])
    assert tavrix.zrle_compress(bytes(1000)) == b""
    back = tavrix.zrle_decompress(bytes([5]), (4,), np.uint8)  # trailing zeros restored
    np.testing.assert_array_equal(back, [5, 0, 0, 0])


@pytest.mark.parametrize("size", [1, 31, 33, 99, 100, 400])
def test_lzf_short_incompressible_blocks(size):
    # the library's bound is the length itself below 100 bytes: too short for random data
    data = rng(size).integers(0, 256, size, dtype=np.uint8)
    packed = tavrix.lzf_compress(data)
    assert len(packed) > size
    np.testing.assert_array_equal(tavrix.lzf_decompress(packed, size), data)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32, np.float32, np.float64, np.complex128,
                                   np.dtype("V3"), np.dtype("V16")])
@pytest.mark.parametrize("size", [0, 1, 2, 3, 17, 1000, 4097])
def test_byte_shuffle_equals_reshape_transpose(dtype, size):
    data = rng(size).integers(0, 256, size * np.dtype(dtype).itemsize, dtype=np.uint8)
    array = data.view(dtype)
    item = np.dtype(dtype).itemsize
    shuffled = tavrix.byte_shuffle(array)
    expected = data.reshape(size, item).T.reshape(-1)
    np.testing.assert_array_equal(shuffled, expected)
    back = tavrix.byte_unshuffle(shuffled, dtype, size)
    assert back.tobytes() == array.tobytes()


def test_byte_shuffle_of_2d_and_strided():
    frame = rng(3).integers(0, 2 ** 32, (33, 70), dtype=np.uint32)[:, 3:60]
    shuffled = tavrix.byte_shuffle(frame)
    expected = np.ascontiguousarray(frame).view(np.uint8).reshape(-1, 4).T.reshape(-1)
    np.testing.assert_array_equal(shuffled, expected)
    np.testing.assert_array_equal(tavrix.byte_unshuffle(shuffled.tobytes(), np.uint32, frame.shape), frame)


def test_decompress_reads_any_bytes_like():
    frame = np.arange(100, dtype=np.uint32)
    data = tavrix.cbf_compress(frame)
    for form in (data, bytearray(data), memoryview(data), np.frombuffer(data, np.uint8)):
        np.testing.assert_array_equal(tavrix.cbf_decompress(form, 100, np.uint32), frame)


def test_decoding_into_out():
    frame = rng(4).poisson(5, (32, 48)).astype(np.int16)
    for compress, decompress in BLOCK_CODECS:
        out = np.full(frame.shape, -7, np.int16)
        assert decompress(compress(frame), out=out) is out
        np.testing.assert_array_equal(out, frame)
    out = np.empty(frame.nbytes, np.uint8)
    assert tavrix.byte_shuffle(frame, out=out) is out
    np.testing.assert_array_equal(out, tavrix.byte_shuffle(frame))
