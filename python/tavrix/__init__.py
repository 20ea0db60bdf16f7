"""tavrix: X-ray area-detector frames and small-angle scattering curves from numpy.

A thin layer over the shared library libTavrix.so.0 (see ``tavrix._lib`` for
where it is looked for).
"""

from ._lib import path as library_path, version as library_version

__all__ = ["library_path", "library_version"]
