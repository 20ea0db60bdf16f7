"""tavrix: X-ray area-detector frames and small-angle scattering curves from numpy.

A thin layer over the shared library libTavrix.so.0 (see ``tavrix._lib`` for
where it is looked for).
"""

from ._lib import path as library_path, version as library_version
from .codecs import (byte_shuffle, byte_unshuffle, cbf_compress, cbf_decompress, lz4_compress, lz4_decompress,
                     lzf_compress, lzf_decompress, zlib_compress, zlib_decompress, zrle_compress, zrle_decompress)
from .pixels import split_byte_planes, unpack12, unpack12_into, unpack4
from .stats import Regions, moments, roi_mean, roi_mean_std, roi_weighted_mean
from .analysis import Analysis, AnalysisWarning, porod_guinier, read_curve
from .curves import CurveData
from .streamfile import StreamFile
from . import cbf, h5
from .parallel import map_frames, porod_guinier_many
from .integrate import Cake, Curve, Integrator, read_poni

__all__ = ["library_path", "library_version",
           "cbf_compress", "cbf_decompress", "lz4_compress", "lz4_decompress", "lzf_compress", "lzf_decompress",
           "zlib_compress", "zlib_decompress", "zrle_compress", "zrle_decompress", "byte_shuffle",
           "byte_unshuffle",
           "unpack12", "unpack12_into", "unpack4", "split_byte_planes",
           "roi_mean", "roi_weighted_mean", "roi_mean_std", "moments", "Regions",
           "porod_guinier", "read_curve", "Analysis", "AnalysisWarning",
           "CurveData",
           "StreamFile",
           "cbf", "h5", "map_frames", "porod_guinier_many",
           "Integrator", "Curve", "Cake", "read_poni"]
