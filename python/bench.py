#!/usr/bin/python3
"""Speed of the tavrix package: its overhead over the bare library call, against numpy, from threads.

Run from the repository after `make build`:

    PYTHONPATH=python TAVRIX_LIBRARY=build/libTavrix.so.0 /usr/bin/python3 python/bench.py [--quick]

Every figure is the best of several repeats (the machine is shared); the
ratios (wrapper / bare call, numpy / package, one thread / eight) are what
holds from run to run, and memcpy of the same bytes is printed beside the
frame-sized calls.
"""

import concurrent.futures
import ctypes
import sys

import numpy as np

import tavrix
from bench_timing import best, best_pair, table
import tavrix._lib as L

QUICK = "--quick" in sys.argv
A = lambda x: x.ctypes.data  # noqa: E731


rng = np.random.default_rng(0)

# ---- per-call overhead on tiny input -------------------------------------

tiny32 = np.arange(64, dtype=np.uint32)
tiny_cbf = tavrix.cbf_compress(tiny32)
tiny_cbf_arr = np.frombuffer(tiny_cbf, np.uint8).copy()
tiny_out = np.empty(65, np.uint32)
tiny_dst = np.empty(64 * 7, np.uint8)
tiny_packed12 = np.zeros(48, np.uint8)
tiny_u16 = np.empty(32, np.uint16)
tiny_img = np.arange(64, dtype=np.uint32).reshape(8, 8)
tiny_idx = np.arange(16, dtype=np.uint32)
tiny_sizes = np.array([8, 8], np.uint32)
tiny_res = np.empty(4, np.float32)
tiny_mom = np.empty(6, np.float32)
tavrix.moments(tiny_img)  # the work buffer of this geometry
tiny_sh = np.empty(256, np.uint8)
tiny_src = np.zeros(64, np.uint32)

a32, adst, acbf, aout, asrc, ash = A(tiny32), A(tiny_dst), A(tiny_cbf_arr), A(tiny_out), A(tiny_src), A(tiny_sh)
ap12, au16, aimg, aidx, asz, ares, amom = (A(tiny_packed12), A(tiny_u16), A(tiny_img), A(tiny_idx), A(tiny_sizes),
                                           A(tiny_res), A(tiny_mom))
OVERHEAD = [
    ("cbf_compress (64 px)", lambda: tavrix.cbf_compress(tiny32),
     lambda: L.KV_CompressCBF(a32, 256, adst, 448, 4)),
    ("cbf_decompress (64 px)", lambda: tavrix.cbf_decompress(tiny_cbf, 64, np.uint32),
     lambda: L.KV_DecompressCBF(acbf, tiny_cbf_arr.size, aout, 260, 4)),
    ("cbf_decompress out= (64 px)", lambda: tavrix.cbf_decompress(tiny_cbf, out=tiny_out[:64]),
     lambda: L.KV_DecompressCBF(acbf, tiny_cbf_arr.size, aout, 256, 4)),
    ("byte_shuffle (64 x 4 B)", lambda: tavrix.byte_shuffle(tiny_src),
     lambda: L.KV_ByteShuffle(asrc, ash, 256, 4)),
    ("unpack12 (32 px)", lambda: tavrix.unpack12(tiny_packed12, 32),
     lambda: L.KV_Convert12b16b(ap12, au16, 32)),
    ("roi_mean (2 regions)", lambda: tavrix.roi_mean(tiny_img, tiny_idx, sizes=tiny_sizes),
     lambda: L.KV_ProcessRoiStatistics(aimg, aidx, None, 16, asz, 2, ares, 0)),
    ("moments (8x8)", lambda: tavrix.moments(tiny_img),
     lambda: L.KV_ProcessMoments(0, aimg, 8, 8, 0, amom)),
]
rows = []
for name, wrapped, bare in OVERHEAD:
    n = 2000 if QUICK else 20000
    tw, tb = best(wrapped, 5, n), best(bare, 5, n)
    rows.append((name, "%.2f" % (tw * 1e6), "%.2f" % (tb * 1e6), "%.2f" % ((tw - tb) * 1e6)))
table("Per-call overhead on tiny input (goal: overhead <= 5 us)",
      ("call", "package us", "bare ctypes us", "overhead us"), rows)

# ---- 4096 x 4096 frames: wrapper against the bare call and numpy -----------

H = W = 2048 if QUICK else 4096
frame = rng.poisson(5, (H, W)).astype(np.uint32)
nbytes = frame.nbytes
copy_dst = np.empty_like(frame)
t_memcpy = best(lambda: ctypes.memmove(A(copy_dst), A(frame), nbytes))

cbf = tavrix.cbf_compress(frame)
cbf_arr = np.frombuffer(cbf, np.uint8)
dec_out = np.empty(frame.size + 1, np.uint32)
enc_out = np.empty(7 * frame.size, np.uint8)
shuf_out = np.empty(nbytes, np.uint8)
packed12 = rng.integers(0, 256, H * W * 3 // 2, dtype=np.uint8)
u16_out = np.empty(H * W, np.uint16)
side = 256
regions = []
for k in range(16):
    y0, x0 = (k // 4) * (H // 4), (k % 4) * (W // 4)
    yy, xx = np.mgrid[y0:y0 + side, x0:x0 + side]
    regions.append((yy * W + xx).reshape(-1))
flat_idx = np.concatenate(regions).astype(np.uint32)
sizes = np.array([r.size for r in regions], np.uint32)
checked_regions = tavrix.Regions(flat_idx, (H, W), sizes=sizes)
roi_out = np.empty(2 * sizes.size, np.float32)
mom_out = np.empty(6, np.float32)
tavrix.moments(frame)


def numpy_roi():
    values = frame.reshape(-1)[flat_idx].astype(np.float64)
    ids = np.repeat(np.arange(sizes.size), sizes)
    n = np.bincount(ids, minlength=sizes.size)
    s = np.bincount(ids, values, minlength=sizes.size)
    q = np.bincount(ids, values * values, minlength=sizes.size)
    mean = s / n
    return mean, np.sqrt((q - n * mean * mean) / (n - 1))


x = np.arange(W, dtype=np.float64)
y = np.arange(H, dtype=np.float64)


def numpy_moments():
    f = frame.astype(np.float64)
    cols, rows_ = f.sum(0), f.sum(1)
    return cols.sum(), x @ cols, y @ rows_, y @ (f @ x), (x * x) @ cols, (y * y) @ rows_


def numpy_unpack12():
    b = packed12.reshape(-1, 3).astype(np.uint16)
    out = np.empty((b.shape[0], 2), np.uint16)
    out[:, 0] = b[:, 0] | ((b[:, 1] & 0x0F) << 8)
    out[:, 1] = (b[:, 1] >> 4) | (b[:, 2] << 4)
    return out


def numpy_shuffle():
    return frame.reshape(-1).view(np.uint8).reshape(-1, 4).T.copy()


dec_view = dec_out[:frame.size].reshape(frame.shape)
_fresh = []


def fresh(count, dtype):
    """The address of a new output array, kept alive until the next one."""
    _fresh[:] = [np.empty(count, dtype)]
    return A(_fresh[0])


u16_view = u16_out.reshape(H, W)
FRAME = [
    ("cbf_decompress out=", nbytes, lambda: tavrix.cbf_decompress(cbf, out=dec_view),
     lambda: L.KV_DecompressCBF(A(cbf_arr), cbf_arr.size, A(dec_out), nbytes, 4), None),
    ("byte_shuffle out=", nbytes, lambda: tavrix.byte_shuffle(frame, out=shuf_out),
     lambda: L.KV_ByteShuffle(A(frame), A(shuf_out), nbytes, 4), numpy_shuffle),
    ("unpack12 out=", H * W * 2, lambda: tavrix.unpack12(packed12, out=u16_view),
     lambda: L.KV_Convert12b16b(A(packed12), A(u16_out), H * W), numpy_unpack12),
    # A wrapper that returns a new array is measured against the bare call
    # into a new output of the same size, as a C host making a new frame
    # pays the same first writes into fresh pages.
    ("cbf_decompress", nbytes, lambda: tavrix.cbf_decompress(cbf, frame.shape, np.uint32),
     lambda: L.KV_DecompressCBF(A(cbf_arr), cbf_arr.size, fresh(frame.size + 1, np.uint32), nbytes + 4, 4),
     None),
    ("cbf_compress", nbytes, lambda: tavrix.cbf_compress(frame),
     lambda: L.KV_CompressCBF(A(frame), nbytes, fresh(enc_out.size, np.uint8), enc_out.size, 4), None),
    ("byte_shuffle", nbytes, lambda: tavrix.byte_shuffle(frame),
     lambda: L.KV_ByteShuffle(A(frame), fresh(nbytes, np.uint8), nbytes, 4), numpy_shuffle),
    ("unpack12", H * W * 2, lambda: tavrix.unpack12(packed12, (H, W)),
     lambda: L.KV_Convert12b16b(A(packed12), fresh(H * W, np.uint16), H * W), numpy_unpack12),
    ("unpack12_into (4096-px rows)", H * W * 2, lambda: tavrix.unpack12_into(packed12, u16_view),
     lambda: L.KV_Convert12b16bOfs(A(packed12), A(u16_out), W, H, 2 * W), numpy_unpack12),
    ("roi_mean_std (16 x 256x256)", flat_idx.size * 4,
     lambda: tavrix.roi_mean_std(frame, flat_idx, sizes=sizes),
     lambda: L.KV_ProcessRoiStatistics(A(frame), A(flat_idx), None, flat_idx.size, A(sizes), sizes.size,
                                       A(roi_out), 2), numpy_roi),
    ("roi_mean_std, checked Regions", flat_idx.size * 4, lambda: tavrix.roi_mean_std(frame, checked_regions),
     lambda: L.KV_ProcessRoiStatistics(A(frame), A(flat_idx), None, flat_idx.size, A(sizes), sizes.size,
                                       A(roi_out), 2), numpy_roi),
    ("moments", nbytes, lambda: tavrix.moments(frame),
     lambda: L.KV_ProcessMoments(0, A(frame), W, H, 0, A(mom_out)), numpy_moments),
]
rows = []
for name, moved, wrapped, bare, numpy_way in FRAME:
    r = 3 if QUICK else 11
    tb, tw = best_pair(bare, wrapped, r)
    tn = best(numpy_way, 3) if numpy_way else None
    rows.append((name, "%.2f" % (tw * 1e3), "%.2f" % (tb * 1e3), "%.1f %%" % (100 * (tw / tb - 1)),
                 "%.2f" % (tw / (t_memcpy * moved / nbytes)),
                 "%.1f" % (tn / tw) if tn else "-"))
table("%dx%d frame (memcpy of the frame's %d MB: %.2f ms; goals: wrapper within 10 %% of the bare call; "
      "numpy/package ROI >= 5, moments >= 10, unpack12 >= 5, shuffle >= 3)" % (H, W, nbytes >> 20, t_memcpy * 1e3),
      ("call", "package ms", "bare ms", "wrapper cost", "x memcpy of bytes", "numpy / package"), rows)

# ---- tavrix-cbf stats: the exact centroid -----------------------------------

from tavrix.cli import _centroid  # noqa: E402

total = int(frame.sum(dtype=np.uint64))
t_exact = best(lambda: _centroid(frame, total), 3 if QUICK else 7)
t_float = best(lambda: tavrix.moments(frame), 3 if QUICK else 7)
table("stats centroid of the %dx%d frame (memcpy of its bytes: %.2f ms)" % (H, W, t_memcpy * 1e3),
      ("centroid", "ms", "x memcpy", "x float32 moments"),
      [("exact integer sums (stats)", "%.2f" % (t_exact * 1e3), "%.1f" % (t_exact / t_memcpy),
        "%.1f" % (t_exact / t_float)),
       ("library float32 moments", "%.2f" % (t_float * 1e3), "%.1f" % (t_float / t_memcpy), "1.0")])

# ---- analyses per second ---------------------------------------------------

sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/tests")
from support import sphere_curve  # noqa: E402

(q, i, e), _ = sphere_curve()
i = (i + rng.normal(0, 1, q.size).astype(np.float32) * e).astype(np.float32)
res = (ctypes.c_float * 48)()
ra = ctypes.addressof(res)
n = 300 if QUICK else 3000
rows = []
qa, ia, ea = A(q), A(i), A(e)
t_bare = best(lambda: L.KV_ProcessPorodGuinier(0, 100, 0, 30, qa, ia, ea, q.size, ra), 5, n)
t_plain = best(lambda: tavrix.porod_guinier(q, i, e, 30, 100, report=False), 5, n)
rows.append(("30 / 100, report=False", "%.0f" % (1 / t_plain), "%.0f" % (1 / t_bare), "KV_ProcessPorodGuinier"))
if L.KV_AnalyseCurve is not None:
    opts = L.KV_AnalysisOptions()
    opts.guinierPoints, opts.porodPoints = 30, 100
    rep = L.KV_AnalysisReport()
    oref, rref = ctypes.byref(opts), ctypes.byref(rep)
    t_bare_fixed = best(lambda: L.KV_AnalyseCurve(qa, ia, ea, q.size, oref, ra, rref), 5, n)
    t_fixed = best(lambda: tavrix.porod_guinier(q, i, e, 30, 100), 5, n)
    rows.append(("30 / 100 with report", "%.0f" % (1 / t_fixed), "%.0f" % (1 / t_bare_fixed), "KV_AnalyseCurve"))
    opts = L.KV_AnalysisOptions()
    opts.porodPoints = 100
    rep = L.KV_AnalysisReport()
    oref, rref = ctypes.byref(opts), ctypes.byref(rep)
    t_bare_auto = best(lambda: L.KV_AnalyseCurve(qa, ia, ea, q.size, oref, ra, rref), 5, max(n // 10, 30))
    t_auto = best(lambda: tavrix.porod_guinier(q, i, e), 5, max(n // 10, 30))
    rows.append(("guinier auto, porod 100", "%.0f" % (1 / t_auto), "%.0f" % (1 / t_bare_auto), "KV_AnalyseCurve"))
else:
    rows.append(("guinier auto", "-", "-", "library without KV_AnalyseCurve"))
table("porod_guinier on a 1000-point curve (goal >= 15000 analyses/s)",
      ("windows", "package /s", "bare call /s", "bare call"), rows)

# ---- CBF frames from threads ------------------------------------------------

count = 16 if QUICK else 64
distinct = [rng.poisson(5, (2048, 2048)).astype(np.uint32) for _ in range(4)]
streams = [tavrix.cbf_compress(f) for f in distinct]
jobs = [streams[k % 4] for k in range(count)]


def decode_all(pool):
    for out in pool.map(lambda s: tavrix.cbf_decompress(s, (2048, 2048), np.uint32), jobs):
        del out


buffers = {}


def decode_into(stream):
    import threading
    key = threading.get_ident()
    if key not in buffers:
        buffers[key] = np.empty((2048, 2048), np.uint32)
    tavrix.cbf_decompress(stream, out=buffers[key])


def decode_all_into(pool):
    list(pool.map(decode_into, jobs))


t_one = best(lambda: [tavrix.cbf_decompress(s, (2048, 2048), np.uint32) for s in jobs][:0], 3)
t_one_into = best(lambda: [decode_into(s) for s in jobs], 3)
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    decode_all(pool)
    t_eight = best(lambda: decode_all(pool), 3)
    decode_all_into(pool)
    t_eight_into = best(lambda: decode_all_into(pool), 3)
table("Decoding %d CBF frames of 2048x2048 (goal: 8 threads >= 4x one)" % count,
      ("threads", "output", "s", "frames/s", "speed-up"),
      [("1", "new arrays", "%.3f" % t_one, "%.0f" % (count / t_one), "1.0"),
       ("8", "new arrays", "%.3f" % t_eight, "%.0f" % (count / t_eight), "%.1f" % (t_one / t_eight)),
       ("1", "out= per thread", "%.3f" % t_one_into, "%.0f" % (count / t_one_into), "1.0"),
       ("8", "out= per thread", "%.3f" % t_eight_into, "%.0f" % (count / t_eight_into),
        "%.1f" % (t_one_into / t_eight_into))])
