"""CBF files: round trips through fabio both ways, damaged and unsupported files, atomic writes."""

import errno
import os
import re
import stat
import threading

import numpy as np
import pytest

import tavrix
import tavrix.cbf as cbf

fabio = pytest.importorskip("fabio")
from fabio.cbfimage import CbfImage as FabioCbf  # noqa: E402

DTYPES = [np.int32, np.uint32, np.int16, np.uint16]
CONTENTS = "# Instrument: test bench, unit 7\r\n# Exposure 0.0950000 s\r\n# Saturation 1048575 counts"


def frame(dtype, shape=(37, 53), seed=0, full=True):
    """Random pixels over the type's range, with a smooth background and flagged pixels."""
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    low, high = info.min, info.max
    if not full:
        # fabio's writer and its 32-bit reader lose deltas of 2**31 and more.
        low, high = max(low, -2 ** 29), min(high, 2 ** 29)
    data = rng.poisson(40, shape).astype(np.int64)
    wild = rng.random(shape) < 0.3
    data[wild] = rng.integers(low, high, wild.sum(), endpoint=True)
    data[:, ::17] = low if info.min < 0 else high
    return data.astype(dtype)


def reference_decode(code, dtype):
    """The byte-offset code read plainly, one code after another: exact deltas summed modulo 2^64."""
    a = bytes(code)
    values, total, i = [], 0, 0
    while i < len(a):
        if a[i] != 0x80:
            delta, i = int.from_bytes(a[i:i + 1], "little", signed=True), i + 1
        elif a[i + 1:i + 3] != b"\x00\x80":
            delta, i = int.from_bytes(a[i + 1:i + 3], "little", signed=True), i + 3
        elif a[i + 3:i + 7] != b"\x00\x00\x00\x80":
            delta, i = int.from_bytes(a[i + 3:i + 7], "little", signed=True), i + 7
        else:
            delta, i = int.from_bytes(a[i + 7:i + 15], "little", signed=True), i + 15
        total += delta
        values.append(total % 2 ** 64)
    return np.array(values, np.uint64).astype(np.dtype(dtype).str.replace("i", "u")).view(dtype)


def reference_encode(flat):
    """Each exact delta in the shortest of the four codes."""
    out, previous = bytearray(), 0
    for value in flat.astype(np.int64).tolist():
        delta, previous = value - previous, value
        if -127 <= delta <= 127:
            out += delta.to_bytes(1, "little", signed=True)
        elif -32767 <= delta <= 32767:
            out += b"\x80" + delta.to_bytes(2, "little", signed=True)
        elif -(2 ** 31 - 1) <= delta <= 2 ** 31 - 1:
            out += b"\x80\x00\x80" + delta.to_bytes(4, "little", signed=True)
        else:
            out += b"\x80\x00\x80\x00\x00\x00\x80" + delta.to_bytes(8, "little", signed=True)
    return bytes(out)


@pytest.mark.parametrize("dtype", DTYPES)
def test_fabio_writes_tavrix_reads(tmp_path, dtype):
    data = frame(dtype, full=False)
    path = str(tmp_path / "from_fabio.cbf")
    FabioCbf(data=data, header={"_array_data.header_contents": CONTENTS,
                                "_array_data.header_convention": "SYNTHETIC_1.0"}).write(path)
    image = cbf.read(path, verify=True)
    assert image.data.dtype == dtype and image.data.shape == data.shape
    np.testing.assert_array_equal(image.data, data)
    assert image.header["_array_data.header_contents"] == CONTENTS
    assert image.header["_array_data.header_convention"] == "SYNTHETIC_1.0"
    assert image.header["X-Binary-Element-Type"] == cbf.ELEMENT_TYPES[np.dtype(dtype)]
    # Everything fabio reports about the binary section, we report alike.
    theirs = fabio.open(path).header
    for name in ("X-Binary-Size", "X-Binary-Number-of-Elements", "Content-MD5",
                 "X-Binary-Size-Fastest-Dimension", "X-Binary-Size-Second-Dimension"):
        assert image.header[name] == theirs[name]


@pytest.mark.parametrize("dtype", DTYPES)
def test_tavrix_writes_fabio_reads(tmp_path, dtype):
    # fabio's reader adds 64-bit deltas of signed 32-bit frames wrongly, so
    # that type stays below a range of 2**31 here (see test_extreme_deltas).
    data = frame(dtype, shape=(64, 41), seed=1, full=dtype != np.int32)
    path = str(tmp_path / "from_tavrix.cbf")
    cbf.write(path, data, header_contents=CONTENTS, convention="SYNTHETIC_1.0")
    theirs = fabio.open(path)
    assert theirs.data.dtype == dtype
    np.testing.assert_array_equal(theirs.data, data)
    assert theirs.header["_array_data.header_contents"] == CONTENTS
    assert theirs.header["_array_data.header_convention"] == "SYNTHETIC_1.0"
    mine = cbf.read(path, verify=True)
    np.testing.assert_array_equal(mine.data, data)
    assert mine.header["X-Binary-Size-Padding"] == "4095"


def test_layout(tmp_path):
    path = tmp_path / "layout.cbf"
    cbf.write(path, np.array([[0, 127, -1, 200]], np.int32), header_contents="# x", convention="SYNTHETIC_1.0")
    raw = path.read_bytes()
    assert raw.startswith(b"###CBF: VERSION 1.5\r\n")
    assert b"\r\ndata_layout\r\n" in raw
    assert b"_array_data.header_convention SYNTHETIC_1.0\r\n_array_data.header_contents\r\n;\r\n# x\r\n;\r\n" in raw
    start = raw.index(cbf.START_MARK) + 4
    # The byte-offset code of 0, 127, -1, 200, then the padding and the closing boundary.
    assert raw[start:start + 8] == bytes.fromhex("007f8080ff80c900")
    assert raw[start + 8:start + 8 + 4095] == bytes(4095)
    assert raw[start + 8 + 4095:] == b"\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n"
    assert b"X-Binary-Size: 8\r\n" in raw and b"X-Binary-Size-Fastest-Dimension: 4\r\n" in raw
    assert cbf.read(path).header["_array_data.header_contents"] == "# x"


@pytest.mark.parametrize("dtype, values, stream", [
    # Deltas of 2**31 and more take the 64-bit escape, as the format has it.
    (np.uint32, [0, 0xFFFFFFFF, 0, 2 ** 31],
     "00" "80008000000080" "ffffffff00000000" "80008000000080" "01000000ffffffff" "80008000000080" "0000008000000000"),
    (np.int32, [0, -2 ** 31, 2 ** 31 - 1], "00" "80008000000080" "00000080ffffffff" "80008000000080" "ffffffff00000000"),
])
def test_extreme_deltas(tmp_path, dtype, values, stream):
    data = np.array([values], dtype)
    path = tmp_path / "extreme.cbf"
    cbf.write(path, data)
    raw = path.read_bytes()
    start = raw.index(cbf.START_MARK) + 4
    assert raw[start:start + len(stream) // 2].hex() == stream
    np.testing.assert_array_equal(cbf.read(path, verify=True).data, data)
    if dtype == np.uint32:
        np.testing.assert_array_equal(fabio.open(str(path)).data, data)


def test_escapes_among_ordinary_codes(tmp_path):
    """Unsigned frames with 0xFFFFFFFF gaps: 64-bit codes between short ones, and the data cut anywhere."""
    data = frame(np.uint32, shape=(40, 50), seed=6, full=False)
    data[:, 7::13] = 0xFFFFFFFF
    data[3, 20:25] = [200, 0x80, 0x8000, 0x80000000, 5]
    path = tmp_path / "gaps.cbf"
    cbf.write(path, data)
    np.testing.assert_array_equal(cbf.read(path, verify=True).data, data)
    np.testing.assert_array_equal(fabio.open(str(path)).data, data)
    raw = path.read_bytes()
    size = int(re.search(rb"X-Binary-Size: (\d+)", raw).group(1))
    for cut in range(1, 17):
        with pytest.raises(ValueError, match="binary data end after"):
            cbf.decode(set_field(b"X-Binary-Size", b"%d" % (size - cut))(raw))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("full", [False, True])
def test_code_is_the_formats_exact_code(dtype, full):
    """Frames over the type's whole range (64-bit codes among short ones): written and read as a plain
    reading of the format does."""
    data = frame(dtype, shape=(30, 31), seed=3, full=full)
    raw = cbf.encode(data)
    sec = cbf._locate(raw, "x", whole=True)
    code = raw[sec.start:sec.start + sec.size]
    assert code == reference_encode(data.ravel())
    np.testing.assert_array_equal(reference_decode(code, dtype), data.ravel())
    np.testing.assert_array_equal(cbf.decode(raw).data, data)


@pytest.mark.parametrize("dtype", DTYPES)
def test_pieces_join_into_one_stream(monkeypatch, dtype):
    """Frames are coded in pieces on threads; the pieces make the stream of one whole-frame call."""
    data = frame(dtype, shape=(97, 89), seed=4, full=False)
    # Piece boundaries after elements whose own code takes one, three and seven bytes.
    data.reshape(-1)[[12, 25, 38]] = [100, 30000, 2 ** 29 if data.itemsize == 4 else 32767]
    monkeypatch.setattr(cbf, "_PIECE", 13)
    wide = data.astype(np.int32)
    raw = cbf.encode(data)
    sec = cbf._locate(raw, "x", whole=True)
    assert raw[sec.start:sec.start + sec.size] == tavrix.cbf_compress(wide)
    np.testing.assert_array_equal(cbf.decode(raw, verify=True).data, data)


@pytest.mark.parametrize("dtype,wide_at", [(np.uint32, 0), (np.uint32, -1), (np.int32, 0), (np.int32, -1),
                                           (np.uint16, -1)])
@pytest.mark.parametrize("piece", [100, 1 << 19])
def test_written_pieces_and_md5_when_one_piece_is_wide(tmp_path, monkeypatch, dtype, wide_at, piece):
    """A range past 2^31 in the first or the last piece drops the coded pieces and their running MD5."""
    data = frame(dtype, shape=(41, 37), seed=5, full=False)
    info = np.iinfo(dtype)
    data.reshape(-1)[wide_at] = info.max if dtype != np.int32 else info.min
    monkeypatch.setattr(cbf, "_PIECE", piece)
    path = str(tmp_path / "wide.cbf")
    cbf.write(path, data, header_contents="# wide", fsync=False)
    raw = open(path, "rb").read()
    assert raw == cbf.encode(data, header_contents="# wide", name="wide.cbf")
    image = cbf.read(path, verify=True)
    np.testing.assert_array_equal(image.data, data)
    sec = cbf._locate(raw, path, whole=True)
    if data.itemsize == 4 and int(data.max()) - int(data.min()) >= 2 ** 31:
        assert raw[sec.start:sec.start + sec.size] == reference_encode(data.reshape(-1))


def test_header_contents_key_is_always_there_and_none_means_no_contents(tmp_path):
    data = frame(np.int32, shape=(6, 9), full=False)
    plain = str(tmp_path / "plain.cbf")
    FabioCbf(data=data).write(plain)                       # a file without header contents
    image = cbf.read(plain)
    assert image.header["_array_data.header_contents"] == ""
    assert "_array_data.header_convention" not in image.header
    # What was read goes back as it is, and None leaves the item out.
    cbf.write(tmp_path / "copy.cbf", image.data, header_contents=image.header["_array_data.header_contents"])
    cbf.write(tmp_path / "none.cbf", data, header_contents=None)
    raw = (tmp_path / "none.cbf").read_bytes()
    assert b"_array_data.header_contents" not in raw and raw == cbf.encode(data, header_contents=None, name="none")
    for name in ("copy.cbf", "none.cbf"):
        back = cbf.read(tmp_path / name, verify=True)
        np.testing.assert_array_equal(back.data, data)
        assert back.header["_array_data.header_contents"] == ""
        np.testing.assert_array_equal(fabio.open(str(tmp_path / name)).data, data)
    with pytest.raises(TypeError, match="str or None"):
        cbf.write(tmp_path / "bad.cbf", data, header_contents=b"# bytes")


def test_sixteen_bit_long_jumps(tmp_path):
    """16-bit frames whose deltas need seven-byte codes (the format's, not the library's 16-bit code)."""
    data = np.array([[0, 65535, 0, 32768, 32767, 40000, 7, 7]], np.uint16)
    path = str(tmp_path / "jumps.cbf")
    FabioCbf(data=data).write(path)
    np.testing.assert_array_equal(cbf.read(path).data, data)
    cbf.write(path, data)
    np.testing.assert_array_equal(fabio.open(path).data, data)


def test_write_any_layout(tmp_path):
    data = frame(np.int32, shape=(20, 30), full=False)
    for view in (data[:, ::2], data.T, data.astype(">i4")):
        cbf.write(tmp_path / "v.cbf", view)
        np.testing.assert_array_equal(cbf.read(tmp_path / "v.cbf").data, view)


def test_other_writers_layouts():
    """Line feeds only, a quoted convention after the contents, no padding field, fields in another order."""
    data = frame(np.int32, shape=(6, 7), full=False)
    raw = cbf.encode(data, header_contents="# a\r\n# b")
    start = raw.index(cbf.START_MARK)
    head = raw[:start].replace(b"\r\n", b"\n")
    head = head.replace(b"\n_array_data.data", b'\n_array_data.header_convention "SLS_1.0"\n_array_data.data')
    for optional in (b"X-Binary-Size-Padding: 4095\n", b"X-Binary-ID: 1\n", b"Content-Transfer-Encoding: BINARY\n",
                     b"X-Binary-Element-Byte-Order: LITTLE_ENDIAN\n"):
        head = head.replace(optional, b"")
    head = head.replace(b"Content-Type:", b"X-Binary-ID: 1\nContent-Type:")
    image = cbf.decode(head + raw[start:], verify=True)
    np.testing.assert_array_equal(image.data, data)
    assert image.header["_array_data.header_contents"] == "# a\n# b"
    assert image.header["_array_data.header_convention"] == "SLS_1.0"


def test_empty_header_contents(tmp_path):
    cbf.write(tmp_path / "e.cbf", np.zeros((3, 4), np.uint16))
    image = cbf.read(tmp_path / "e.cbf", verify=True)
    assert image.header["_array_data.header_contents"] == ""
    assert "_array_data.header_convention" not in image.header
    assert fabio.open(str(tmp_path / "e.cbf")).data.shape == (3, 4)


def test_read_header(tmp_path):
    cbf.write(tmp_path / "h.cbf", frame(np.int32, shape=(300, 200), full=False), header_contents=CONTENTS)
    header = cbf.read_header(tmp_path / "h.cbf")
    assert header == cbf.read(tmp_path / "h.cbf").header
    (tmp_path / "big.bin").write_bytes(bytes(1 << 20))
    with pytest.raises(ValueError, match="not a CBF file"):
        cbf.read_header(tmp_path / "big.bin")


# ---- damaged and unsupported files -----------------------------------------

def good_file():
    # The last code (delta -32640) ends with two 0x80 bytes: a whole code
    # that looks like a cut one, which the size check must accept.
    data = np.array([[5, 6, 1000, 70000], [70000, -3, -3, -32643]], np.int32)
    return data, cbf.encode(data, header_contents=CONTENTS)


def replace(old, new):
    return lambda raw: raw.replace(old, new, 1)


def set_field(name, value):
    return lambda raw: re.sub(rb"(?m)^" + name + rb": [^\r]*", name + b": " + value, raw, count=1)


def binary_start(raw):
    return raw.index(cbf.START_MARK) + 4


def second_section(raw):
    start = raw.index(b"--CIF-BINARY-FORMAT-SECTION--\r\n")
    return raw + raw[start:]


def cut_code(raw):
    """Append the opening of a three-byte code: X-Binary-Size one byte too large."""
    start = binary_start(raw)
    size = int(re.search(rb"X-Binary-Size: (\d+)", raw).group(1))
    raw = raw[:start + size] + b"\x80" + raw[start + size + 1:]
    return set_field(b"X-Binary-Size", b"%d" % (size + 1))(raw)


DAMAGED = [
    ("conversion", replace(b'conversions="x-CBF_BYTE_OFFSET"', b'conversions="x-CBF_PACKED"'), "not supported: the conversion 'x-CBF_PACKED'"),
    ("no conversion", replace(b';\r\n     conversions="x-CBF_BYTE_OFFSET"', b""), "not supported: the conversion"),
    ("64-bit", set_field(b"X-Binary-Element-Type", b'"signed 64-bit integer"'), "not supported: 64-bit"),
    ("real", set_field(b"X-Binary-Element-Type", b'"signed 32-bit real IEEE"'), "not supported: the element type"),
    ("big-endian", set_field(b"X-Binary-Element-Byte-Order", b"BIG_ENDIAN"), "not supported: the byte order"),
    ("base64", set_field(b"Content-Transfer-Encoding", b"BASE64"), "not supported: the transfer encoding"),
    ("two sections", second_section, "not supported: several binary sections"),
    ("3-D", replace(b"X-Binary-Size-Padding", b"X-Binary-Size-Third-Dimension: 2\r\nX-Binary-Size-Padding"),
     "not supported: three-dimensional"),
    ("not CBF", lambda raw: b"#" + raw[3:], "does not start with ###CBF"),
    ("no section", replace(b"--CIF-BINARY-FORMAT-SECTION--\r\nContent", b"--CIF-BINARY-FORMAT-SECTIOM--\r\nContent"),
     "no binary section"),
    ("garbage line", replace(b"X-Binary-ID: 1", b"X-Binary-ID 1"), r"garbage in the MIME header: 'X-Binary-ID 1'"),
    ("binary garbage", replace(b"X-Binary-ID: 1", b"\xff\x00\x01"), "garbage in the MIME header"),
    ("twice", replace(b"X-Binary-ID: 1", b"X-Binary-Size: 9"), "X-Binary-Size appears twice"),
    ("no start mark", replace(cbf.START_MARK, b"\x0c\x1a\x04\xd6"), "no start mark"),
    ("size not a number", set_field(b"X-Binary-Size", b"12x"), "X-Binary-Size is not a size: '12x'"),
    ("size missing", replace(b"X-Binary-Size: ", b"X-Binary-Sise: "), "X-Binary-Size is missing"),
    ("elements", set_field(b"X-Binary-Number-of-Elements", b"9"), "X-Binary-Number-of-Elements 9 is not"),
    ("dimensions", set_field(b"X-Binary-Size-Fastest-Dimension", b"2"), "is not X-Binary-Size-Fastest-Dimension 2"),
    ("fewer elements", lambda raw: set_field(b"X-Binary-Size-Second-Dimension", b"3")(
        set_field(b"X-Binary-Number-of-Elements", b"12")(raw)), "end after 8 of 12 elements"),
    ("more elements", lambda raw: set_field(b"X-Binary-Size-Fastest-Dimension", b"3")(
        set_field(b"X-Binary-Number-of-Elements", b"6")(raw)), "hold more than the 6 elements"),
    ("size too small", set_field(b"X-Binary-Size", b"22"), "end after 7 of 8 elements"),
    ("size too large", set_field(b"X-Binary-Size", b"26"), "hold more than the 8 elements"),
    ("unfinished last code", cut_code, "larger than the coded data"),
    ("more elements than bytes", lambda raw: set_field(b"X-Binary-Size-Fastest-Dimension", b"400000000")(
        set_field(b"X-Binary-Number-of-Elements", b"800000000")(raw)), "800000000 elements cannot be coded in "
     "X-Binary-Size 24 bytes"),
    ("beyond the decoder's limits", lambda raw: set_field(b"X-Binary-Size-Fastest-Dimension", b"100000")(
        set_field(b"X-Binary-Size-Second-Dimension", b"100000")(
            set_field(b"X-Binary-Number-of-Elements", b"10000000000")(raw))),
     "10000000000 elements cannot be coded in X-Binary-Size 24 bytes"),
    ("size beyond the file", set_field(b"X-Binary-Size", b"999999"), "file cut short: X-Binary-Size is 999999"),
    ("cut in the header", lambda raw: raw[:raw.index(b"X-Binary-ID")], "cut short in the binary section's MIME"),
    ("cut before the data", lambda raw: raw[:binary_start(raw) - 2], "cut short before the binary data"),
    ("cut in the data", lambda raw: raw[:binary_start(raw) + 5], "file cut short: X-Binary-Size is 24"),
    ("cut in the padding", lambda raw: raw[:binary_start(raw) + 100], "cut short in the padding"),
    ("cut before the boundary", lambda raw: raw[:binary_start(raw) + 24 + 4095 + 2], "no closing boundary"),
]


@pytest.mark.parametrize("cut", [lambda raw: raw[:binary_start(raw) + 5], set_field(b"X-Binary-Size", b"999999")])
def test_read_header_sees_a_file_cut_short(tmp_path, cut):
    path = tmp_path / "cut.cbf"
    path.write_bytes(cut(good_file()[1]))
    with pytest.raises(ValueError, match="file cut short: X-Binary-Size is"):
        cbf.read_header(path)


@pytest.mark.parametrize("mutate, message", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_damaged_and_unsupported(tmp_path, mutate, message):
    data, raw = good_file()
    assert len(re.search(rb"X-Binary-Size: (\d+)", raw).group(1)) == 2 and b"X-Binary-Size: 24\r" in raw
    np.testing.assert_array_equal(cbf.decode(raw).data, data)
    path = tmp_path / "damaged.cbf"
    path.write_bytes(mutate(raw))
    with pytest.raises(ValueError, match=re.escape(message)) as err:
        cbf.read(path)
    assert str(path) in str(err.value)


def test_md5_catches_one_flipped_byte(tmp_path):
    data = frame(np.int32, shape=(40, 40), full=False)
    path = tmp_path / "flip.cbf"
    cbf.write(path, data)
    raw = bytearray(path.read_bytes())
    raw[binary_start(raw) + 801] ^= 0x01
    path.write_bytes(bytes(raw))
    assert not np.array_equal(cbf.read(path).data, data)     # unnoticed without the check
    with pytest.raises(ValueError, match=r"Content-MD5 mismatch: .* \(byte %d\)" % binary_start(raw)):
        cbf.read(path, verify=True)


def test_verify_needs_md5(tmp_path):
    _, raw = good_file()
    path = tmp_path / "nomd5.cbf"
    path.write_bytes(re.sub(rb"Content-MD5: [^\r]*\r\n", b"", raw))
    cbf.read(path)
    with pytest.raises(ValueError, match="no Content-MD5"):
        cbf.read(path, verify=True)


@pytest.mark.parametrize("data, kwargs, error, message", [
    (np.zeros((2, 2), np.float32), {}, TypeError, "got float32"),
    (np.zeros((2, 2), np.int64), {}, TypeError, "got int64"),
    (np.zeros((2, 2, 2), np.int32), {}, ValueError, "got 3 dimensions"),
    (np.zeros(4, np.int32), {}, ValueError, "got 1 dimensions"),
    (np.zeros((2, 2), np.int32), {"header_contents": "a\r\n;b"}, ValueError, "begins with ';'"),
    (np.zeros((2, 2), np.int32), {"header_contents": b"bytes"}, TypeError, "must be a str"),
    (np.zeros((2, 2), np.int32), {"convention": "two words"}, ValueError, "one printable word"),
])
def test_failed_write_leaves_earlier_file(tmp_path, data, kwargs, error, message):
    path = tmp_path / "frame.cbf"
    cbf.write(path, np.ones((3, 3), np.uint16))
    before = path.read_bytes()
    with pytest.raises(error, match=message):
        cbf.write(path, data, **kwargs)
    with pytest.raises(error, match=message):
        cbf.write(tmp_path / "new.cbf", data, **kwargs)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["frame.cbf"]


@pytest.mark.parametrize("step", ["fsync", "replace"])
def test_interrupted_write_is_atomic(tmp_path, monkeypatch, step):
    path = tmp_path / "frame.cbf"
    cbf.write(path, np.ones((3, 3), np.int32))
    before = path.read_bytes()

    def fail(*args):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(cbf.os, step, fail)
    with pytest.raises(OSError, match="No space"):
        cbf.write(path, np.zeros((30, 30), np.int32))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["frame.cbf"]


def _node(path, kind):
    """A FIFO or a full device (major 1, minor 7) made in the test's own folder; skips where refused."""
    try:
        if kind == "fifo":
            os.mkfifo(path)
        else:
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 7))
    except (OSError, AttributeError) as exc:
        pytest.skip("cannot make a %s here: %s" % (kind, exc))
    return path


def _drain(path):
    """Reads the FIFO at `path` on a thread; the bytes that came through, once joined."""
    got = []
    thread = threading.Thread(target=lambda: got.append(open(path, "rb").read()))
    thread.start()
    return lambda: (thread.join(), got[0])[1]


@pytest.mark.parametrize("save", [
    lambda path, frame: cbf.write(path, frame),
    lambda path, frame: tavrix.Integrator(distance=0.1, poni1=0.0005, poni2=0.0005, pixel1=1e-4, pixel2=1e-4,
                                          wavelength=1e-10, shape=frame.shape, bins=8).integrate1d(frame).save(path),
], ids=["cbf.write", "Curve.save"])
def test_writers_write_into_a_device_or_fifo_and_keep_modes(tmp_path, save):
    frame = np.arange(1, 101, dtype=np.int32).reshape(10, 10)
    full = _node(str(tmp_path / "full"), "full")
    with pytest.raises(OSError) as err:
        save(full, frame)
    assert err.value.errno == errno.ENOSPC
    assert stat.S_ISCHR(os.stat(full).st_mode)
    fifo = _node(str(tmp_path / "fifo"), "fifo")
    received = _drain(fifo)
    save(fifo, frame)
    data = received()
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and len(data) > 100
    private = tmp_path / "private"
    private.write_bytes(b"old")
    os.chmod(private, 0o600)
    save(private, frame)
    assert stat.S_IMODE(os.stat(private).st_mode) == 0o600 and private.read_bytes() != b"old"
    assert sorted(os.listdir(tmp_path)) == ["fifo", "full", "private"]
    with pytest.raises(IsADirectoryError):
        save(str(tmp_path), frame)


def test_write_into_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        cbf.write(tmp_path / "no" / "frame.cbf", np.ones((3, 3), np.int32))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("dtype", [np.int32, np.uint16])
def test_random_damage(dtype):
    """Flipped bytes and cut files anywhere: the exact frame or a ValueError, never another failure.

    With the MD5 check no damage can pass as another frame (one flipped
    byte cannot turn one supported element type into another).
    """
    data = frame(dtype, shape=(20, 30), seed=9, full=False)
    raw = cbf.encode(data, header_contents=CONTENTS, convention="SYNTHETIC_1.0")
    end = raw.index(cbf.START_MARK) + 4 + int(re.search(rb"X-Binary-Size: (\d+)", raw).group(1))
    rng = np.random.default_rng(12)
    outcomes = {"same": 0, "refused": 0}
    for trial in range(600):
        damaged = bytearray(raw)
        if trial % 5 == 0:
            damaged = damaged[:int(rng.integers(0, end + 10))]
        else:
            where = int(rng.integers(0, end + 10))
            damaged[where] ^= int(rng.integers(1, 256))
        for verify in (True, False):
            try:
                image = cbf.decode(bytes(damaged), verify=verify)
            except ValueError:
                outcomes["refused"] += verify
                continue
            if verify:
                np.testing.assert_array_equal(image.data, data)
                outcomes["same"] += 1
            else:
                assert image.data.dtype == dtype and image.data.shape == data.shape
    assert outcomes["same"] > 20 and outcomes["refused"] > 300
