"""ROI statistics and moments against numpy in double precision; ROI statistics from threads."""

import concurrent.futures

import numpy as np
import pytest

import tavrix
from tavrix import _lib
from support import rng

F32 = np.finfo(np.float32).eps


def frame(seed=0, shape=(64, 80), high=60000):
    return rng(seed).integers(0, high, shape, dtype=np.uint32)


def some_regions(image, seed=0):
    r = rng(seed)
    sizes = [0, 1, 2, 7, 100, 1000, image.size]
    regions = [r.integers(0, image.size, n) for n in sizes[:-1]]
    regions.append(np.arange(image.size))  # the whole frame
    regions.append(np.array([3, 3, 3, 5]))  # repeated entries count each time
    return regions


def test_roi_mean_and_std_against_numpy():
    image = frame()
    flat = image.reshape(-1).astype(np.float64)
    regions = some_regions(image)
    mean = tavrix.roi_mean(image, regions)
    mean2, std = tavrix.roi_mean_std(image, regions)
    assert mean.dtype == np.float32 and mean.shape == (len(regions),)
    np.testing.assert_array_equal(mean, mean2)
    assert np.isnan(mean[0]) and np.isnan(std[0]) and np.isnan(std[1])
    for k, region in enumerate(regions[1:], 1):
        values = flat[region]
        assert mean[k] == pytest.approx(values.mean(), rel=2 * F32)
        if values.size > 1:
            # mean of squares minus squared mean in single precision: cancellation grows with mean/std
            tolerance = 8 * F32 * (values.mean() ** 2 + values.var()) / max(values.var(), 1e-30)
            assert std[k] == pytest.approx(values.std(ddof=1), rel=max(tolerance, 1e-6))


def test_roi_weighted_mean_against_numpy():
    image = frame(1)
    regions = some_regions(image, 1)
    flat_indices = np.concatenate(regions)
    weights = rng(2).random(flat_indices.size).astype(np.float32)
    result = tavrix.roi_weighted_mean(image, regions, weights)
    start = 0
    for k, region in enumerate(regions):
        w = weights[start:start + region.size].astype(np.float64)
        start += region.size
        if region.size == 0:
            assert np.isnan(result[k])
            continue
        expected = (image.reshape(-1)[region] * w).sum() / region.size
        assert result[k] == pytest.approx(expected, rel=region.size * F32 + 1e-6)


def test_flat_indices_with_sizes_equal_the_list():
    image = frame(3)
    regions = some_regions(image, 3)
    flat = np.concatenate(regions).astype(np.uint32)
    sizes = [r.size for r in regions]
    np.testing.assert_array_equal(tavrix.roi_mean(image, flat, sizes=sizes), tavrix.roi_mean(image, regions))
    np.testing.assert_array_equal(tavrix.roi_mean_std(image, flat.astype(np.int64), sizes=sizes)[1],
                                  tavrix.roi_mean_std(image, regions)[1])
    assert tavrix.roi_mean(image, []).size == 0


def test_checked_regions_give_the_same_results_on_many_frames():
    image = frame(4)
    regions = some_regions(image, 4)
    flat = np.concatenate(regions).astype(np.uint32)
    sizes = [r.size for r in regions]
    weights = rng(5).uniform(0.5, 1.5, flat.size)
    for rois in (tavrix.Regions(regions, image.shape), tavrix.Regions(flat, image.shape, sizes=sizes)):
        assert len(rois) == len(regions) and rois.shape == image.shape
        for seed in (4, 6):
            other = frame(seed)
            np.testing.assert_array_equal(tavrix.roi_mean(other, rois), tavrix.roi_mean(other, regions))
            np.testing.assert_array_equal(tavrix.roi_weighted_mean(other, rois, weights),
                                          tavrix.roi_weighted_mean(other, regions, weights))
            for a, b in zip(tavrix.roi_mean_std(other, rois), tavrix.roi_mean_std(other, regions)):
                np.testing.assert_array_equal(a, b)
    # The object keeps its own read-only copy: changing the caller's array
    # afterwards cannot move an index outside the image.
    rois = tavrix.Regions(flat, image.shape, sizes=sizes)
    before = tavrix.roi_mean(image, rois)
    flat[:] = 2 ** 31
    np.testing.assert_array_equal(tavrix.roi_mean(image, rois), before)
    assert not rois.indices.flags.writeable and not rois.sizes.flags.writeable


def test_boolean_masks_are_regions_and_coordinate_arrays_are_refused():
    image = frame(7, (40, 50))
    r = rng(8)
    masks = [r.random(image.shape) < p for p in (0.02, 0.3)]
    expected = np.array([image[m].astype(np.float64).mean() for m in masks])
    flat = [np.flatnonzero(m) for m in masks]
    weights = r.random(sum(f.size for f in flat))
    # A mask alone, a list and a stack of masks, mixed with index arrays, through every function and Regions.
    for given in (masks, np.stack(masks), [masks[0], flat[1]], tavrix.Regions(masks, image.shape)):
        mean = tavrix.roi_mean(image, given)
        assert mean == pytest.approx(expected, rel=4 * F32)
        np.testing.assert_array_equal(tavrix.roi_mean_std(image, given)[0], mean)
        np.testing.assert_array_equal(tavrix.roi_weighted_mean(image, given, weights),
                                      tavrix.roi_weighted_mean(image, flat, weights))
    assert tavrix.roi_mean(image, masks[1])[0] == pytest.approx(expected[1], rel=4 * F32)
    # Index arrays of more dimensions were once read as flat indices: a wrong mean without a word.
    refused = [("coordinates in a list", [np.nonzero(masks[0])]),
               ("coordinate tuple", np.nonzero(masks[0])),
               ("2-D index array", [np.argwhere(masks[0])]),
               ("2-D flat array with sizes", (np.arange(6).reshape(2, 3), [6])),
               ("mask of another shape", [masks[0][:, :10]]),
               ("scalar index", [5])]
    for name, given in refused:
        regions, sizes = given if name.endswith("with sizes") else (given, None)
        for call in (lambda: tavrix.roi_mean(image, regions, sizes=sizes),
                     lambda: tavrix.roi_mean_std(image, regions, sizes=sizes),
                     lambda: tavrix.roi_weighted_mean(image, regions, np.ones(image.size), sizes=sizes),
                     lambda: tavrix.Regions(regions, image.shape, sizes=sizes)):
            with pytest.raises(ValueError, match="np.flatnonzero"):
                call()


def test_roi_on_a_non_contiguous_image_uses_its_c_order():
    big = frame(4, (50, 90))
    view = big[5:45, 10:70]
    region = np.arange(0, view.size, 7)
    assert tavrix.roi_mean(view, [region])[0] == pytest.approx(view.reshape(-1)[region].mean(), rel=2 * F32)


def numpy_moments(image):
    v = image.astype(np.float64)
    y, x = np.indices(image.shape, dtype=np.float64)
    return {"m00": v.sum(), "m10": (x * v).sum(), "m01": (y * v).sum(), "m11": (x * y * v).sum(),
            "m20": (x * x * v).sum(), "m02": (y * y * v).sum()}


@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (64, 80), (101, 37)])
def test_moments_against_numpy_sums(shape):
    image = frame(5, shape, high=5000)
    got = tavrix.moments(image)
    expected = numpy_moments(image)
    for name, value in expected.items():
        assert got[name] == pytest.approx(value, rel=F32, abs=0.5), name
    e = expected
    cx, cy = e["m10"] / e["m00"], e["m01"] / e["m00"]
    assert got["cx"] == pytest.approx(cx, rel=2 * F32) and got["cy"] == pytest.approx(cy, rel=2 * F32, abs=1e-6)
    # central moments come out of differences of float32 moments
    scale = max(e["m20"], e["m02"]) / e["m00"]
    assert got["mu20"] == pytest.approx(e["m20"] / e["m00"] - cx * cx, abs=4 * F32 * scale + 1e-6)
    assert got["mu02"] == pytest.approx(e["m02"] / e["m00"] - cy * cy, abs=4 * F32 * scale + 1e-6)
    assert got["mu11"] == pytest.approx(e["m11"] / e["m00"] - cx * cy, abs=4 * F32 * scale + 1e-6)


def test_moments_of_sub_frames_and_odd_strides():
    big = frame(6, (70, 90), high=3000)
    for view in (big[10:60, 20:85], big[::2, ::3], big.T, big[:1, :]):
        got = tavrix.moments(view)
        for name, value in numpy_moments(view).items():
            assert got[name] == pytest.approx(value, rel=F32, abs=0.5), name


def test_moments_of_empty_and_zero_frames():
    zero = tavrix.moments(np.zeros((4, 4), np.uint32))
    assert zero["m00"] == 0 and np.isnan(zero["cx"])
    assert tavrix.moments(np.zeros((0, 5), np.uint32))["m10"] == 0


def test_moments_equal_the_work_buffer_path_bit_for_bit():
    image = frame(41, (70, 90))[3:, 5:83]        # a sub-frame: rows 90 pixels apart
    got = tavrix.moments(image)
    height, width = image.shape
    out = np.empty(6, np.float32)
    try:
        assert _lib.KV_ProcessMoments(1, None, width, height, 0, None) == 0
        assert _lib.KV_ProcessMoments(0, image.ctypes.data, 0, 0, 90 - width, out.ctypes.data) == 0
    finally:
        _lib.KV_ProcessMoments(2, None, 0, 0, 0, None)
    m00, m01, m10, m11, m02, m20 = out.tolist()
    assert (got["m00"], got["m01"], got["m10"], got["m11"], got["m02"], got["m20"]) == (m00, m01, m10, m11, m02, m20)


def test_roi_statistics_from_threads_equal_serial():
    # Frames of many geometries at once: the moments share no work buffer.
    frames = [frame(100 + k, (128, 128 + k)) for k in range(32)]
    regions = some_regions(frames[0], 7)
    flat = np.concatenate(regions).astype(np.uint32)
    sizes = [r.size for r in regions]
    weights = rng(8).random(flat.size).astype(np.float32)

    def work(image):
        return (tavrix.roi_mean(image, flat, sizes=sizes), tavrix.roi_mean_std(image, flat, sizes=sizes),
                tavrix.roi_weighted_mean(image, flat, weights, sizes=sizes), tavrix.moments(image))

    serial = [work(f) for f in frames]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(work, frames))
    for s, p in zip(serial, parallel):
        np.testing.assert_array_equal(s[0], p[0])
        np.testing.assert_array_equal(s[1][0], p[1][0])
        np.testing.assert_array_equal(s[1][1], p[1][1])
        np.testing.assert_array_equal(s[2], p[2])
        assert s[3] == p[3] or all(np.isnan(s[3][k]) and np.isnan(p[3][k]) or s[3][k] == p[3][k] for k in s[3])
