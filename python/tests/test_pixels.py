"""Pixel conversion against numpy bit operations, on every alignment and odd size."""

import numpy as np
import pytest

import tavrix
from support import rng


def unpack12_reference(packed, count):
    """Little-endian 24-bit words: the even pixel is w & 0xFFF, the odd one w >> 12."""
    b = np.zeros(3 * ((count + 1) // 2), np.uint32)
    b[:len(packed)] = np.frombuffer(bytes(packed), np.uint8)
    w = b[0::3] | (b[1::3] << 8) | (b[2::3] << 16)
    out = np.empty(2 * w.size, np.uint16)
    out[0::2] = w & 0xFFF
    out[1::2] = w >> 12
    return out[:count]


def pack12(values):
    """The packed bytes of an even number of 12-bit values."""
    v = values.astype(np.uint32)
    w = v[0::2] | (v[1::2] << 12)
    return np.stack([w & 0xFF, (w >> 8) & 0xFF, w >> 16], axis=1).astype(np.uint8).reshape(-1)


def shifted(data, offset):
    """`data` as a uint8 view starting `offset` bytes past a 16-byte boundary."""
    raw = np.empty(len(data) + 64, np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    view = raw[start:start + len(data)]
    view[...] = np.frombuffer(bytes(data), np.uint8)
    return view


def test_unpack12_known_bytes():
    np.testing.assert_array_equal(tavrix.unpack12(bytes([0x12, 0x34, 0x56]), 2), [0x412, 0x563])


@pytest.mark.parametrize("count", [0, 1, 2, 7, 8, 24, 31, 32, 33, 64, 1000, 4096 + 10])
@pytest.mark.parametrize("offset", [0, 1, 8])
def test_unpack12_matches_bit_operations(count, offset):
    packed = shifted(rng(count).integers(0, 256, (3 * count + 1) // 2, dtype=np.uint8), offset)
    out = tavrix.unpack12(packed, count)
    assert out.dtype == np.uint16
    np.testing.assert_array_equal(out, unpack12_reference(packed, count))


def test_unpack12_shape_and_round_trip():
    values = rng(5).integers(0, 4096, (48, 64), dtype=np.uint16)
    packed = pack12(values.reshape(-1)).tobytes()
    np.testing.assert_array_equal(tavrix.unpack12(packed, values.shape), values)


@pytest.mark.parametrize("rows,width", [(5, 8), (7, 24), (3, 48), (6, 10), (4, 3), (1, 1)])
@pytest.mark.parametrize("flip", [False, True])
def test_unpack12_into_strided_views(rows, width, flip):
    values = rng(rows * width).integers(0, 4096, (rows, width), dtype=np.uint16)
    packed = pack12(np.append(values.reshape(-1), 0)[:(rows * width + 1) // 2 * 2]).tobytes()
    packed = packed[:(3 * rows * width + 1) // 2]
    big = np.full((rows + 4, width + 9), 0xBEEF, np.uint16)
    view = big[2:2 + rows, 5:5 + width]
    if flip:
        view = view[::-1]  # a negative row stride
    assert tavrix.unpack12_into(packed, view) is view
    np.testing.assert_array_equal(view, values)
    untouched = np.ones(big.shape, bool)
    untouched[2:2 + rows, 5:5 + width] = False
    assert (big[untouched] == 0xBEEF).all()


@pytest.mark.parametrize("count", [0, 1, 2, 31, 32, 33, 64, 1001, 65536 + 5])
@pytest.mark.parametrize("offset", [0, 3])
def test_unpack4_matches_nibbles(count, offset):
    packed = shifted(rng(count).integers(0, 256, count, dtype=np.uint8), offset)
    out = tavrix.unpack4(packed)
    assert out.dtype == np.uint8 and out.size == 2 * count
    np.testing.assert_array_equal(out[0::2], packed % 16)
    np.testing.assert_array_equal(out[1::2], packed // 16)


def test_unpack4_known_byte_and_shape():
    np.testing.assert_array_equal(tavrix.unpack4(bytes([0xA5])), [0x05, 0x0A])
    assert tavrix.unpack4(bytes(32), (8, 8)).shape == (8, 8)


@pytest.mark.parametrize("count", [0, 1, 15, 16, 17, 1000, 4096])
@pytest.mark.parametrize("offset", [0, 4])
def test_split_byte_planes(count, offset):
    words = shifted(rng(count).integers(0, 256, 4 * count, dtype=np.uint8), offset).view(np.uint32)
    planes = tavrix.split_byte_planes(words)
    assert planes.shape == (4, count)
    for j in range(4):
        np.testing.assert_array_equal(planes[j], (words >> (8 * j)) & 0xFF)
    np.testing.assert_array_equal(planes.reshape(-1), tavrix.byte_shuffle(words))


def test_split_byte_planes_of_floats_and_frames():
    frame = rng(9).random((40, 33)).astype(np.float32)
    planes = tavrix.split_byte_planes(frame[:, 1:])
    np.testing.assert_array_equal(planes, np.ascontiguousarray(frame[:, 1:]).view(np.uint8).reshape(-1, 4).T)


def test_unpack12_into_out():
    values = rng(6).integers(0, 4096, (16, 36), dtype=np.uint16)
    out = np.zeros_like(values)
    assert tavrix.unpack12(pack12(values.reshape(-1)), out=out) is out
    np.testing.assert_array_equal(out, values)
