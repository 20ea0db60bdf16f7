"""The CBF parser and writer on structured random input: a fixed seed and a time budget.

Frames of random shapes, element types, value ranges and header texts are
written and read back; then each file is damaged the ways files are (a
size field changed, a field dropped or doubled, a line cut, bytes flipped
in the header, the file cut or grown) and read again. Reading either gives
a frame that agrees with the header it read, or raises ValueError: never
another exception, and never a frame of a size the file cannot hold.
"""

import re
import time

import numpy as np

import tavrix.cbf as cbf

SEED = 20261225
BUDGET_SECONDS = 4.0
FIELDS = (b"X-Binary-Size", b"X-Binary-Number-of-Elements", b"X-Binary-Size-Fastest-Dimension",
          b"X-Binary-Size-Second-Dimension", b"X-Binary-Size-Padding", b"X-Binary-Element-Type", b"Content-MD5",
          b"Content-Type", b"Content-Transfer-Encoding", b"X-Binary-Element-Byte-Order")
TEXT_ALPHABET = list("abcXYZ019 _-#:;=,.\t") + ["\r\n", "\n", "\u00b5", "\u00c5"]


def random_frame(r):
    dtype = np.dtype(r.choice(sorted(cbf.ELEMENT_TYPES, key=str)))
    shape = (int(r.integers(1, 40)), int(r.integers(1, 40)))
    info = np.iinfo(dtype)
    kind = r.integers(4)
    if kind == 0:
        frame = r.poisson(3, shape)
    elif kind == 1:
        frame = r.integers(info.min, info.max, shape, endpoint=True)
    elif kind == 2:                     # every delta at an edge of its code
        frame = r.choice([info.min, info.max, 0, 127, 128, -129 if info.min else 129, 32767, 32768 % info.max],
                         shape)
    else:                               # detector flags among counts
        frame = np.where(r.random(shape) < 0.1, -1 if info.min else info.max, r.poisson(50, shape))
    return frame.astype(dtype)


def random_text(r):
    text = "".join(r.choice(TEXT_ALPHABET) for _ in range(int(r.integers(0, 60))))
    return text


def damage(r, data):
    """One damage of the kinds a file meets, as new bytes."""
    head_end = data.index(cbf.START_MARK)
    kind = r.integers(7)
    if kind == 0:                       # a size or count field says another number
        name = FIELDS[int(r.integers(5))]
        value = int(r.choice([0, 1, 2 ** 31 - 1, 2 ** 32, 10 ** 12, int(r.integers(0, 5000))]))
        return re.sub(re.escape(name) + rb": *[0-9]+", name + b": %d" % value, data, count=1)
    if kind == 1:                       # a field dropped
        name = FIELDS[int(r.integers(len(FIELDS)))]
        return re.sub(rb"(?m)^" + re.escape(name) + rb":[^\r\n]*\r?\n", b"", data, count=1)
    if kind == 2:                       # a field doubled
        m = re.search(rb"(?m)^X-Binary-[^\r\n]*\r\n", data)
        return data[:m.end()] + m.group(0) + data[m.end():]
    if kind == 3:                       # header bytes flipped
        out = bytearray(data)
        for _ in range(int(r.integers(1, 4))):
            out[int(r.integers(0, head_end + 4))] ^= int(r.integers(1, 256))
        return bytes(out)
    if kind == 4:                       # cut anywhere
        return data[:int(r.integers(0, len(data)))]
    if kind == 5:                       # grown: bytes after the end, or a second section
        tail = bytes(r.integers(0, 256, int(r.integers(1, 3000)), dtype=np.uint8))
        return data + (tail if r.integers(2) else data)
    # a line of the header cut out
    lines = data[:head_end].split(b"\n")
    del lines[int(r.integers(len(lines)))]
    return b"\n".join(lines) + data[head_end:]


def check_read(data, verify):
    try:
        image = cbf.decode(data, verify=verify)
    except ValueError:
        return False
    h = image.header
    rows = int(h.get("X-Binary-Size-Second-Dimension", "1"))
    columns = int(h["X-Binary-Size-Fastest-Dimension"])
    assert image.data.shape == (rows, columns)
    assert image.data.dtype == cbf._DTYPES[h["X-Binary-Element-Type"]]
    # Every pixel takes a byte of the code at least: a frame larger than the
    # data is impossible.
    assert image.data.size <= int(h["X-Binary-Size"]) <= len(data)
    return True


def test_writer_and_parser_on_random_frames_and_damaged_files(tmp_path):
    r = np.random.default_rng(SEED)
    deadline = time.monotonic() + BUDGET_SECONDS
    frames = damaged = accepted = 0
    while frames < 40 or (time.monotonic() < deadline and frames < 5000):
        frame = random_frame(r)
        text = random_text(r)
        convention = None if r.integers(2) else "SYNTHETIC_%d.%d" % tuple(r.integers(0, 10, 2))
        try:
            data = cbf.encode(frame, header_contents=text, convention=convention)
        except ValueError as exc:       # only texts that would end the field early
            assert re.search(r"(?m)^;", text), exc
            continue
        image = cbf.decode(data, verify=True)
        np.testing.assert_array_equal(image.data, frame)
        assert image.data.dtype == frame.dtype
        assert image.header["_array_data.header_contents"] == text.replace("\r\n", "\n").replace("\n", "\r\n") \
            or image.header["_array_data.header_contents"] == text
        if frames % 10 == 0:            # the file path too
            path = tmp_path / ("f%d.cbf" % frames)
            cbf.write(path, frame, header_contents=text, convention=convention, fsync=False)
            np.testing.assert_array_equal(cbf.read(path, verify=True).data, frame)
        for _ in range(6):
            bad = damage(r, data)
            accepted += check_read(bad, verify=bool(r.integers(2)))
            damaged += 1
        frames += 1
    assert damaged >= 240 and accepted < damaged
