"""Every refusal of the package, in one table: the exception type and its message."""

import numpy as np
import pytest

import tavrix

U32 = np.arange(64, dtype=np.uint32).reshape(8, 8)
CBF = tavrix.cbf_compress(np.arange(10, dtype=np.uint32))          # a byte a pixel
CBF_WIDE = tavrix.cbf_compress(np.arange(10, dtype=np.uint32) * 1000)  # three bytes a pixel
Q = np.linspace(0.01, 0.5, 50).astype(np.float32)
ONES = np.ones(50, np.float32)


def read_only_u16():
    out = np.zeros((2, 8), np.uint16)
    out.flags.writeable = False
    return out


CASES = [
    # codecs
    ("cbf wrong dtype", lambda: tavrix.cbf_compress(np.zeros(4, np.float32)), TypeError, "float32 is not supported"),
    ("cbf byte order", lambda: tavrix.cbf_compress(np.zeros(4, ">u4")), TypeError, "native byte order"),
    ("cbf not an array", lambda: tavrix.cbf_compress([1, 2, 3]), TypeError, "numpy array is needed"),
    ("cbf decode dtype", lambda: tavrix.cbf_decompress(CBF, 10, np.float64), TypeError, "not supported"),
    ("cbf short stream", lambda: tavrix.cbf_decompress(CBF_WIDE, 11, np.uint32), ValueError, "holds 10 pixels"),
    ("cbf long stream", lambda: tavrix.cbf_decompress(CBF, 9, np.uint32), ValueError, "more pixels"),
    ("cbf not bytes", lambda: tavrix.cbf_decompress(12, 10, np.uint32), TypeError, "bytes-like"),
    ("cbf out not an array", lambda: tavrix.cbf_decompress(CBF, out=[0] * 10), TypeError, "numpy array"),
    ("cbf bad shape", lambda: tavrix.cbf_decompress(CBF, (-1, 10), np.uint32), ValueError, "negative"),
    ("cbf shape type", lambda: tavrix.cbf_decompress(CBF, "ten", np.uint32), TypeError, "shape"),
    ("lz4 damaged", lambda: tavrix.lz4_decompress(b"\xff" * 20, 100), ValueError, "damaged LZ4"),
    ("lz4 size", lambda: tavrix.lz4_decompress(tavrix.lz4_compress(bytes(100)), 99), ValueError, "damaged LZ4"),
    ("lz4 short", lambda: tavrix.lz4_decompress(tavrix.lz4_compress(bytes(100)), 101), ValueError,
     "decode to 100 bytes"),
    ("lzf damaged", lambda: tavrix.lzf_decompress(b"\x05a", 100), ValueError, "damaged"),
    ("lzf too long", lambda: tavrix.lzf_decompress(tavrix.lzf_compress(bytes(100)), 50), ValueError,
     "more than 50"),
    ("lzf short", lambda: tavrix.lzf_decompress(tavrix.lzf_compress(bytes(100)), 101), ValueError,
     "decode to 100"),
    ("zlib damaged", lambda: tavrix.zlib_decompress(b"not zlib", 10), ValueError, "damaged or cut"),
    ("zlib cut", lambda: tavrix.zlib_decompress(tavrix.zlib_compress(bytes(1000))[:-3], 1000), ValueError,
     "damaged or cut"),
    ("zlib long", lambda: tavrix.zlib_decompress(tavrix.zlib_compress(bytes(1000)), 999), ValueError,
     "decode to 1000"),
    ("zlib level", lambda: tavrix.zlib_compress(b"abc", level=10), ValueError, "level"),
    # decoders: an output the data cannot make is refused before it is allocated
    ("lz4 1 TiB of one byte", lambda: tavrix.lz4_decompress(b"\x00", (2**40,)), ValueError,
     "1 bytes of data cannot decode to 1099511627776 bytes"),
    ("lz4 past 255 a byte", lambda: tavrix.lz4_decompress(bytes(4), 1021), ValueError, "at most 255 a byte"),
    ("lzf 1 TiB", lambda: tavrix.lzf_decompress(b"\x00", (2**20, 2**20)), ValueError, "cannot decode"),
    ("zlib past 1032 a byte", lambda: tavrix.zlib_decompress(tavrix.zlib_compress(b""), 8 * 1032 + 1), ValueError,
     "at most 1032 a byte"),
    ("cbf more pixels than bytes", lambda: tavrix.cbf_decompress(CBF, 11, np.uint32), ValueError, "cannot decode"),
    ("cbf 2**40 pixels", lambda: tavrix.cbf_decompress(CBF, (2**40,), np.int16), ValueError, "cannot decode"),
    ("cbf into a huge out", lambda: tavrix.cbf_decompress(CBF, out=np.empty(11, np.uint32)), ValueError,
     "cannot decode"),
    ("zrle 4 GiB", lambda: tavrix.zrle_decompress(b"", (2**32,)), ValueError, "more than the library takes"),
    ("zlib level True", lambda: tavrix.zlib_compress(b"abc", level=True), ValueError, "level"),
    ("zrle damaged", lambda: tavrix.zrle_decompress(b"\x01\x00", 10), ValueError, "damaged"),
    ("zrle too long", lambda: tavrix.zrle_decompress(b"\x01\x02\x03", 2), ValueError, "more than 2"),
    ("unshuffle size", lambda: tavrix.byte_unshuffle(bytes(7), np.uint32, 2), ValueError, "7 bytes given"),
    ("non-contiguous bytes", lambda: tavrix.lz4_decompress(memoryview(bytes(20))[::2], 10), ValueError,
     "C-contiguous"),
    ("out dtype", lambda: tavrix.cbf_decompress(CBF, out=np.empty(10, np.float32)), TypeError, "not supported"),
    ("out read-only", lambda: tavrix.lz4_decompress(b"", out=np.empty(10)[::2]), ValueError, "C-contiguous"),
    ("out shape", lambda: tavrix.cbf_decompress(CBF, 5, out=np.empty(10, np.uint32)), ValueError, "shape"),
    ("out other dtype", lambda: tavrix.cbf_decompress(CBF, 10, np.int32, out=np.empty(10, np.uint32)), TypeError,
     "asked for"),
    ("no shape", lambda: tavrix.zlib_decompress(b""), TypeError, "shape"),
    ("no dtype", lambda: tavrix.cbf_decompress(CBF, 10), TypeError, "dtype"),
    ("shuffle out size", lambda: tavrix.byte_shuffle(U32, out=np.empty(5, np.uint8)), ValueError, "256 bytes"),
    # pixels
    ("unpack12 out", lambda: tavrix.unpack12(bytes(12), out=np.empty((2, 8), np.uint16)[:, ::2]), ValueError,
     "C-contiguous"),
    ("unpack12 no shape", lambda: tavrix.unpack12(bytes(12)), TypeError, "shape"),
    ("unpack12 length", lambda: tavrix.unpack12(bytes(10), 8), ValueError, "needs 12"),
    ("unpack12_into dtype", lambda: tavrix.unpack12_into(bytes(12), np.zeros((1, 8), np.int16)), TypeError,
     "int16 is not supported"),
    ("unpack12_into 1-D", lambda: tavrix.unpack12_into(bytes(12), np.zeros(8, np.uint16)), ValueError, "2-D"),
    ("unpack12_into read-only", lambda: tavrix.unpack12_into(bytes(24), read_only_u16()), ValueError,
     "read-only"),
    ("unpack12_into gaps", lambda: tavrix.unpack12_into(bytes(24), np.zeros((2, 16), np.uint16)[:, ::2]),
     ValueError, "adjacent"),
    ("unpack12_into length", lambda: tavrix.unpack12_into(bytes(11), np.zeros((1, 8), np.uint16)), ValueError,
     "needs 12"),
    ("unpack4 shape", lambda: tavrix.unpack4(bytes(8), (4, 5)), ValueError, "needs 20"),
    ("planes itemsize", lambda: tavrix.split_byte_planes(np.zeros(8, np.uint16)), TypeError, "4-byte"),
    # statistics
    ("roi dtype", lambda: tavrix.roi_mean(U32.astype(np.int32), [[0]]), TypeError, "int32 is not supported"),
    ("roi index high", lambda: tavrix.roi_mean(U32, [[0, 64]]), IndexError, "index 64 is outside"),
    ("roi index negative", lambda: tavrix.roi_mean(U32, [[-1]]), IndexError, "index -1 is outside"),
    ("checked regions index high", lambda: tavrix.Regions([[0, 64]], (8, 8)), IndexError, "index 64 is outside"),
    ("checked regions on another shape", lambda: tavrix.roi_mean(U32, tavrix.Regions([[0]], (4, 16))), ValueError,
     "checked for frames of shape"),
    ("checked regions with sizes", lambda: tavrix.roi_mean(U32, tavrix.Regions([[0]], (8, 8)), sizes=[1]),
     TypeError, "holds its sizes"),
    ("checked regions, negative shape", lambda: tavrix.Regions([[0]], (-1, 8)), ValueError, "negative"),
    ("roi float indices", lambda: tavrix.roi_mean(U32, [[0.5]]), TypeError, "integer indices"),
    ("roi flat without sizes", lambda: tavrix.roi_mean(U32, np.arange(4)), TypeError, "sizes="),
    ("roi sizes sum", lambda: tavrix.roi_mean(U32, np.arange(4), sizes=[1, 2]), ValueError, "add up to 3"),
    ("roi negative size", lambda: tavrix.roi_mean(U32, np.arange(4), sizes=[5, -1]), ValueError, "negative"),
    ("roi weights count", lambda: tavrix.roi_weighted_mean(U32, [[1, 2]], [1.0]), ValueError, "1 weights"),
    ("roi weights type", lambda: tavrix.roi_weighted_mean(U32, [[1, 2]], ["a", "b"]), TypeError,
     "floating-point"),
    ("moments dtype", lambda: tavrix.moments(U32.astype(np.uint16)), TypeError, "uint16 is not supported"),
    ("moments 1-D", lambda: tavrix.moments(np.zeros(5, np.uint32)), ValueError, "2-D"),
    # analysis
    ("analysis lengths", lambda: tavrix.porod_guinier(Q, ONES[:-1], ONES, 10, 10), ValueError, "differ in length"),
    ("analysis empty", lambda: tavrix.porod_guinier(Q[:0], Q[:0], Q[:0], 10, 10), ValueError, "no points"),
    ("analysis 2-D", lambda: tavrix.porod_guinier(Q.reshape(5, 10), Q, Q, 10, 10), ValueError, "1-D"),
    ("analysis strings", lambda: tavrix.porod_guinier(["a"], ["b"], ["c"], 1, 1), TypeError, "numbers"),
    ("analysis window type", lambda: tavrix.porod_guinier(Q, ONES, ONES, 2.5, 10), TypeError, "int or 'auto'"),
    ("analysis window zero", lambda: tavrix.porod_guinier(Q, ONES, ONES, 10, 0), ValueError, "1 point or more"),
    ("analysis window word", lambda: tavrix.porod_guinier(Q, ONES, ONES, "all", 10), TypeError, "'auto'"),
    ("analysis auto without report", lambda: tavrix.porod_guinier(Q, ONES, ONES, "auto", 10, report=False),
     ValueError, "report=True"),
    # stream file
    ("stream mode", lambda: tavrix.StreamFile("/tmp/x.sfx", "a"), ValueError, "mode"),
    ("stream missing", lambda: tavrix.StreamFile("/nonexistent/x.sfx"), OSError, ""),
]


@pytest.mark.parametrize("call,error,message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusal(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_stream_file_mode_and_closed_refusals(tmp_path):
    path = tmp_path / "m.sfx"
    with tavrix.StreamFile(path, "w") as f:
        with pytest.raises(ValueError, match="open for writing"):
            f.read()
        with pytest.raises(ValueError, match="type"):
            f.write(-1)
    with pytest.raises(ValueError, match="closed"):
        f.write(1)
    with tavrix.StreamFile(path) as f:
        with pytest.raises(ValueError, match="open for reading"):
            f.write(1)
        with pytest.raises(IndexError, match="negative"):
            f.seek(-1)
