"""Detector statistics: region-of-interest means and deviations, and image moments.

Every function is stateless and thread-safe; its library call runs with the
GIL released, so frames are processed in parallel from threads. The image
moments go through the library's reentrant form, which keeps no work buffer
between calls.
"""

import numpy as np

from . import _lib
from ._arrays import UINT32_MAX, address, contiguous, native_array

__all__ = ["roi_mean", "roi_weighted_mean", "roi_mean_std", "moments", "Regions"]

_U32 = np.dtype(np.uint32)
_F32 = np.dtype(np.float32)


def _image(image):
    if type(image) is not np.ndarray or image.dtype != _U32 or not image.flags.c_contiguous:
        image = contiguous(native_array(image, "image", (_U32,)))
    if image.size > UINT32_MAX + 1:
        raise ValueError("image: more than 2**32 pixels")
    return image


def _fast_regions(pixel_count, regions, sizes):
    """The common case, checked cheaply: uint32 index and size arrays, C-contiguous."""
    n = regions.size
    if n <= 64:
        # Python's sum and max beat numpy's reductions on a few elements.
        total = sum(sizes.tolist())
        high = max(regions.tolist()) if n else -1
    else:
        total = int(sizes.sum(dtype=np.uint64))
        high = int(regions.max())
    if total != n:
        raise ValueError("sizes: the region sizes add up to %d, the index array holds %d" % (total, n))
    if high >= pixel_count:
        raise IndexError("regions: index %d is outside the image of %d pixels" % (high, pixel_count))
    return regions, sizes


_REGION_HELP = ("a region is a 1-D array of flat indices into the frame, or a boolean mask of the "
                "frame's shape; for the pixels of a mask use np.flatnonzero(mask), not np.nonzero")


def _region_indices(shape, pixel_count, region, k):
    """One region of a list as a 1-D integer array: flat indices as given, a mask's set pixels."""
    part = np.asarray(region)
    if part.dtype == np.bool_:
        if part.shape != shape and part.shape != (pixel_count,):
            raise ValueError("regions[%d]: a boolean mask of shape %s does not match the frame's %s; %s"
                             % (k, part.shape, shape, _REGION_HELP))
        return np.flatnonzero(part)
    if part.ndim != 1:
        raise ValueError("regions[%d]: a %d-D index array is not a region: %s" % (k, part.ndim, _REGION_HELP))
    if not part.size:
        return np.empty(0, _U32)
    if part.dtype.kind not in "iu":
        raise TypeError("regions[%d]: integer indices are needed, got dtype %s" % (k, part.dtype))
    return part


def _region_list(shape, regions):
    """The regions given without sizes as a list: a mask (or a stack of masks) stands for itself."""
    if isinstance(regions, np.ndarray):
        if regions.dtype == np.bool_ and regions.shape == shape:
            return [regions]
        if regions.dtype == np.bool_ and regions.ndim == len(shape) + 1 and regions.shape[1:] == shape:
            return list(regions)
        raise TypeError("regions: a list of regions, a boolean mask of the frame's shape, or one flat "
                        "index array with sizes=; " + _REGION_HELP)
    if isinstance(regions, (str, bytes)):
        raise TypeError("regions: a list of regions is needed, not %s" % type(regions).__name__)
    if type(regions) not in (list, tuple):
        try:
            regions = list(regions)
        except TypeError:
            raise TypeError("regions: a list of regions is needed, not %s" % type(regions).__name__) from None
    if (type(regions) is tuple and len(shape) > 1 and len(regions) == len(shape)
            and all(isinstance(r, np.ndarray) and r.ndim == 1 and r.dtype.kind in "iu" for r in regions)
            and len({r.size for r in regions}) == 1):
        # What np.nonzero returns: one coordinate array per axis, which read as
        # regions of flat indices would be silently wrong.
        raise ValueError("regions: a tuple of %d coordinate arrays (what np.nonzero gives) is not a list of "
                         "regions; pass [np.flatnonzero(mask)], or a list for regions of equal size"
                         % len(regions))
    return regions


def _regions(shape, regions, sizes):
    """The index list (uint32) and region sizes (uint32), checked against a frame of `shape`."""
    pixel_count = int(np.prod(shape, dtype=np.uint64)) if shape else 1
    if (sizes is not None and type(regions) is np.ndarray and type(sizes) is np.ndarray
            and regions.dtype == _U32 and sizes.dtype == _U32 and regions.ndim == 1 and sizes.ndim == 1
            and regions.flags.c_contiguous and sizes.flags.c_contiguous):
        return _fast_regions(pixel_count, regions, sizes)
    if sizes is None:
        parts = [_region_indices(shape, pixel_count, r, k) for k, r in enumerate(_region_list(shape, regions))]
        sizes = np.fromiter((p.size for p in parts), np.uint32, len(parts))
        indices = (np.concatenate(parts) if parts else np.empty(0, np.int64))
    else:
        indices = np.asarray(regions)
        if indices.size and indices.dtype.kind not in "iu":
            raise TypeError("regions: integer indices are needed, got dtype %s" % indices.dtype)
        if indices.ndim != 1:
            raise ValueError("regions: with sizes=, one 1-D array of flat indices is needed, not a %d-D "
                             "array; %s" % (indices.ndim, _REGION_HELP))
        sizes = np.asarray(sizes)
        if sizes.size and sizes.dtype.kind not in "iu":
            raise TypeError("sizes: integers are needed, got dtype %s" % sizes.dtype)
        sizes = sizes.reshape(-1)
        if sizes.size and sizes.min() < 0:
            raise ValueError("sizes: a region size is negative")
        if int(sizes.sum(dtype=np.uint64)) != indices.size:
            raise ValueError("sizes: the region sizes add up to %d, the index array holds %d"
                             % (int(sizes.sum(dtype=np.uint64)), indices.size))
        sizes = sizes.astype(_U32, copy=False)
    if indices.size:
        # The library cannot check indices (it is not given the image size).
        low, high = int(indices.min()), int(indices.max())
        if low < 0 or high >= pixel_count:
            raise IndexError("regions: index %d is outside the image of %d pixels"
                             % (low if low < 0 else high, pixel_count))
    if indices.size > UINT32_MAX or sizes.size > UINT32_MAX:
        raise ValueError("regions: more than 2**32 - 1 indices or regions")
    indices = np.ascontiguousarray(indices, dtype=_U32)
    sizes = np.ascontiguousarray(sizes, dtype=_U32)
    return indices, sizes


class Regions:
    """Regions of interest checked once against a frame shape, for use on many frames.

    The ROI functions check every index of the regions they are given
    against the image before the library is called, which reads the whole
    index list once more. A `Regions` object holds its own read-only copy
    of the index list, checked when it is made, so that frames of its
    shape skip that check.

    Parameters
    ----------
    regions : list of regions, a boolean mask, or one integer array with `sizes`
        As for :func:`roi_mean`: 1-D flat index arrays or boolean masks of
        `shape`.
    shape : tuple of int
        The shape of the frames the regions are for.
    sizes : sequence of int, optional
        With a flat `regions` array: the entries of each region.

    Raises
    ------
    TypeError, ValueError, IndexError
        As the ROI functions do for the same regions on a frame of `shape`.

    Examples
    --------
    >>> rois = tavrix.Regions([np.arange(10), np.arange(100, 300)], (2048, 2048))
    >>> means = [tavrix.roi_mean(frame, rois) for frame in frames]
    """

    __slots__ = ("_indices", "_sizes", "_shape")

    def __init__(self, regions, shape, sizes=None):
        shape = tuple(int(n) for n in np.atleast_1d(shape))
        if any(n < 0 for n in shape):
            raise ValueError("shape: dimensions cannot be negative, got %s" % (shape,))
        pixel_count = int(np.prod(shape, dtype=np.uint64)) if shape else 1
        if pixel_count > UINT32_MAX + 1:
            raise ValueError("shape: more than 2**32 pixels")
        if isinstance(regions, Regions):
            raise TypeError("regions: already a Regions object")
        indices, sizes = _regions(shape, regions, sizes)
        self._indices = _frozen_copy(indices)
        self._sizes = _frozen_copy(sizes)
        self._shape = shape

    @property
    def shape(self):
        """The frame shape the regions were checked against."""
        return self._shape

    @property
    def sizes(self):
        """The entries of each region (a read-only uint32 array)."""
        return self._sizes

    @property
    def indices(self):
        """The index list of all regions, in order (a read-only uint32 array)."""
        return self._indices

    def __len__(self):
        return self._sizes.size

    def __repr__(self):
        return "Regions(%d regions, %d entries, shape %s)" % (len(self), self._indices.size, self._shape)


def _frozen_copy(array):
    copy = np.array(array, dtype=_U32, copy=True, order="C")
    copy.flags.writeable = False
    return copy


def _roi(image, regions, sizes, weights, selector, per_region):
    image = _image(image)
    if type(regions) is Regions:
        if sizes is not None:
            raise TypeError("sizes: a Regions object holds its sizes already")
        if image.shape != regions.shape:
            raise ValueError("image: the regions were checked for frames of shape %s, not %s"
                             % (regions.shape, image.shape))
        indices, sizes = regions.indices, regions.sizes
    else:
        indices, sizes = _regions(image.shape, regions, sizes)
    weight_addr = None
    if weights is not None:
        weights = np.asarray(weights)
        if weights.dtype.kind != "f" and weights.size:
            raise TypeError("weights: floating-point weights are needed, got dtype %s" % weights.dtype)
        weights = np.ascontiguousarray(weights.reshape(-1), dtype=_F32)
        if weights.size != indices.size:
            raise ValueError("weights: %d weights given, one per index (%d) is needed"
                             % (weights.size, indices.size))
        weight_addr = address(weights) if weights.size else None
    count = sizes.size
    results = np.empty(per_region * count, _F32)
    if count == 0:
        return results
    status = _lib.KV_ProcessRoiStatistics(address(image) if image.size else None,
                                          address(indices) if indices.size else None, weight_addr,
                                          indices.size, address(sizes), count, address(results), selector)
    if status != 0:
        raise RuntimeError("ROI statistics: the library failed (status %d)" % status)
    return results


_DOC_ARGS = """
    Parameters
    ----------
    image : ndarray of uint32, any shape
        The frame; indices count its elements in C order. A non-contiguous
        array is copied first.
    regions : list of regions, a boolean mask, one integer array with `sizes`, or Regions
        A region is a 1-D integer array of flat indices into the frame (an
        index may repeat; every entry counts) or a boolean mask of the
        frame's shape (its set pixels). Anything else is refused, index
        arrays of more dimensions and np.nonzero's coordinate tuples
        included: ``np.flatnonzero(mask)`` gives a mask's flat indices. A
        mask alone, or a stack of masks, stands for its regions. A list is
        concatenated into one index array (a copy); a flat array of uint32
        is passed as it is, other integer types are converted (a copy). A
        :class:`Regions` object, checked when it was made, skips the check
        of every index against the image (the image must have the shape it
        was made for).
    sizes : sequence of int, optional
        With a flat `regions` array: the number of entries of each region,
        in order; they must add up to its length.
"""

_DOC_RAISES = """
    Raises
    ------
    TypeError
        For an image that is not uint32, non-integer indices or sizes.
    ValueError
        When `sizes` does not add up to the number of indices, for an index
        array of more than one dimension, a coordinate tuple, or a mask of
        another shape than the frame's.
    IndexError
        For an index below 0 or past the last pixel, before the library
        is called.

    Thread-safe; the library call releases the GIL.
"""


def roi_mean(image, regions, sizes=None):
    return _roi(image, regions, sizes, None, 0, 1)


def roi_weighted_mean(image, regions, weights, sizes=None):
    return _roi(image, regions, sizes, weights, 1, 1)


def roi_mean_std(image, regions, sizes=None):
    results = _roi(image, regions, sizes, None, 2, 2)
    count = results.size // 2
    return results[:count], results[count:]


roi_mean.__doc__ = """Mean pixel value of each region.
""" + _DOC_ARGS + """
    Returns
    -------
    ndarray of float32, one per region
        float(sum) / size, the sum exact in 64 bits; NaN for an empty region.
""" + _DOC_RAISES

roi_weighted_mean.__doc__ = """Weighted mean of each region: sum of value * weight over the entries, divided by their number.
""" + _DOC_ARGS + """    weights : array of float, one per index entry
        The weight of each entry of the (concatenated) index list, in list
        order; converted to float32 (a copy unless it is float32 already).

    Returns
    -------
    ndarray of float32, one per region
        Accumulated in single precision in list order, divided by the entry
        count (not by the sum of the weights); NaN for an empty region.
""" + _DOC_RAISES

roi_mean_std.__doc__ = """Mean and sample standard deviation of each region.
""" + _DOC_ARGS + """
    Returns
    -------
    mean, std : ndarray of float32, one per region each
        Computed from exact 64-bit sums of the values and their squares in
        single precision; std is NaN for a region of one entry, both are NaN
        for an empty region.
""" + _DOC_RAISES


def moments(image):
    """Raw image moments up to second order, the centroid and the central moments.

    Parameters
    ----------
    image : ndarray of uint32, shape (height, width)
        Passed without a copy when its pixels are adjacent within a row and
        its rows are a whole number of pixels apart (any sub-frame of a
        C-contiguous frame); copied otherwise.

    Returns
    -------
    dict
        ``m00``, ``m10``, ``m01``, ``m11``, ``m20``, ``m02`` as the library
        computes them (x is the column, y the row: m10 = sum x v,
        m01 = sum y v; 64-bit sums rounded to float32, column and row sums
        wrapping at 2**32), as Python floats; ``cx`` = m10/m00, ``cy`` =
        m01/m00; ``mu20``, ``mu02``, ``mu11``: the central second moments
        normalised by m00 (m20/m00 - cx**2, m02/m00 - cy**2,
        m11/m00 - cx*cy), computed in double precision; NaN when m00 is 0.

    Raises
    ------
    TypeError
        For an image that is not uint32.
    ValueError
        For an image that is not 2-D.
    MemoryError
        When the library cannot allocate the column sums (4 bytes a column).

    Thread-safe, and parallel on threads: the library call keeps no state
    and runs with the GIL released.
    """
    if type(image) is not np.ndarray or image.dtype != _U32:
        image = native_array(image, "image", (_U32,))
    if image.ndim != 2:
        raise ValueError("moments: a 2-D image is needed, not %d-D" % image.ndim)
    height, width = image.shape
    if height == 0 or width == 0:
        raw = [0.0] * 6
    else:
        row_step, col_step = image.strides
        if col_step != 4 or row_step < 4 * width or row_step % 4:
            image = np.ascontiguousarray(image)
            row_step = 4 * width
        if width > UINT32_MAX or height > UINT32_MAX:
            raise ValueError("moments: image too large")
        skip = row_step // 4 - width
        out = np.empty(6, _F32)
        status = _lib.KV_ComputeMoments(address(image) if image.flags.c_contiguous else image.ctypes.data,
                                        width, height, skip, None, out.ctypes.data)
        if status != 0:
            raise MemoryError("moments: the library could not allocate the column sums of %d columns" % width)
        raw = out.tolist()
    m00, m01, m10, m11, m02, m20 = raw
    result = {"m00": m00, "m10": m10, "m01": m01, "m11": m11, "m20": m20, "m02": m02}
    if m00 != 0.0:
        cx, cy = m10 / m00, m01 / m00
        result.update(cx=cx, cy=cy, mu20=m20 / m00 - cx * cx, mu02=m02 / m00 - cy * cy,
                      mu11=m11 / m00 - cx * cy)
    else:
        nan = float("nan")
        result.update(cx=nan, cy=nan, mu20=nan, mu02=nan, mu11=nan)
    return result
