"""Azimuthal integration: detector frames into curves I(q) and cakes I(azimuth, q).

An :class:`Integrator` holds the library's integration plan for one detector
geometry and binning: every pixel's bin and normalisation (solid angle and
polarization), worked out once. Applying it to a frame is one pass over the
pixels in the library, with the GIL released; the plan is read-only, so any
number of threads integrate frames with one Integrator at once.

The geometry is the one of a PONI calibration file (:func:`read_poni`),
given as keywords, or taken from a CBF file's header lines
(:func:`geometry_from_parameters`). Pixels are not split: a pixel goes
whole into the bin its centre lies in.
"""

import collections
import ctypes
import hashlib
import json
import math
import os
import threading

import numpy as np

from . import _lib, _output
from ._arrays import address

__all__ = ["Integrator", "Curve", "Cake", "read_poni", "geometry_from_parameters", "beam_centre", "UNITS"]

#: Radial units, named as calibration software writes them.
UNITS = tuple(_lib.KV_RADIAL_UNITS)
_Q_UNITS = {"q_A^-1": "1/A", "q_nm^-1": "1/nm"}
_GEOMETRY_KEYS = ("distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength", "pixel1", "pixel2")

# Frame dtypes the library integrates in place, and those converted first.
_PIXEL_TYPES = {np.dtype(name): code for name, code in _lib.KV_PIXEL_TYPES.items()}
_WIDENED = {np.dtype(np.int16): np.int32, np.dtype(np.int8): np.int32, np.dtype(np.uint8): np.uint16,
            np.dtype(np.float64): np.float32, np.dtype(np.float16): np.float32}


def _check(status, what):
    """Raise for a failure status of the radial-integration family (the one place that translates them)."""
    if status == 0:
        return
    text = (_lib.KV_IntegrationStatusText(status) or b"").decode("utf-8", "replace") or "status %d" % status
    if status == _lib.KV_INTEGRATION_NO_MEMORY:
        raise MemoryError("%s: %s" % (what, text))
    if status in (_lib.KV_INTEGRATION_NULL_ARGUMENT, _lib.KV_INTEGRATION_BAD_PIXEL_TYPE):
        # Arguments the package itself fills in: a fault of the package, not of the caller's values.
        raise RuntimeError("%s: %s (status %d)" % (what, text, status))
    raise ValueError("%s: %s" % (what, text))


# ---- calibration files and header lines ---------------------------------

def _poni_number(fields, key, where, default=None):
    text = fields.get(key)
    if text is None:
        if default is not None:
            return default
        raise ValueError("%s: no %s line" % (where, key))
    try:
        value = float(text)
    except ValueError:
        raise ValueError("%s: %s is not a number: %r" % (where, key, text)) from None
    if not math.isfinite(value):
        raise ValueError("%s: %s is not finite: %r" % (where, key, text))
    return value


def read_poni(path):
    """Read a PONI calibration file (versions 1 and 2).

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    dict
        ``distance``, ``poni1``, ``poni2`` (m), ``rot1``, ``rot2``, ``rot3``
        (rad), ``wavelength`` (m, None when the file has none), ``pixel1``,
        ``pixel2`` (m, None when the file names a detector without giving
        its pixel size), ``shape`` ((rows, columns) or None) and
        ``detector`` (the name in the file, or None).

    Raises
    ------
    ValueError
        For a missing or malformed line, a detector configuration that is
        not JSON, a distortion (spline) file, or a detector orientation
        other than the default one.
    OSError
        When the file cannot be read.
    """
    where = os.fspath(path)
    fields = {}
    with open(path, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, colon, value = line.partition(":")
            if not colon:
                raise ValueError("%s: not a 'key: value' line: %r" % (where, line[:60]))
            fields.setdefault(key.strip().lower(), value.strip())
    version = fields.get("poni_version", "1")
    try:
        version = float(version)
    except ValueError:
        raise ValueError("%s: poni_version is not a number: %r" % (where, version)) from None
    if version >= 3:
        raise ValueError("%s: PONI version %g is not supported (1 and 2 are)" % (where, version))
    config = {}
    if "detector_config" in fields:
        try:
            config = json.loads(fields["detector_config"] or "{}")
        except ValueError:
            raise ValueError("%s: Detector_config is not JSON: %r" % (where, fields["detector_config"])) from None
        if not isinstance(config, dict):
            raise ValueError("%s: Detector_config is not a JSON object" % where)
    if config.get("splineFile") or config.get("splinefile") or fields.get("splinefile"):
        raise ValueError("%s: a distortion (spline) file is not supported" % where)
    if config.get("orientation", 3) != 3:
        raise ValueError("%s: detector orientation %r is not supported (only the default, 3)"
                         % (where, config["orientation"]))
    pixel1 = config.get("pixel1", fields.get("pixelsize1"))
    pixel2 = config.get("pixel2", fields.get("pixelsize2"))
    pixels = {}
    for name, value in (("pixel1", pixel1), ("pixel2", pixel2)):
        pixels[name] = None if value is None else _poni_number({name: str(value)}, name, where)
    shape = config.get("max_shape")
    if shape is not None:
        if not (isinstance(shape, (list, tuple)) and len(shape) == 2
                and all(isinstance(n, int) and n > 0 for n in shape)):
            raise ValueError("%s: max_shape is not two positive integers: %r" % (where, shape))
        shape = tuple(shape)
    wavelength = fields.get("wavelength")
    return {"distance": _poni_number(fields, "distance", where),
            "poni1": _poni_number(fields, "poni1", where), "poni2": _poni_number(fields, "poni2", where),
            "rot1": _poni_number(fields, "rot1", where, 0.0), "rot2": _poni_number(fields, "rot2", where, 0.0),
            "rot3": _poni_number(fields, "rot3", where, 0.0),
            "wavelength": None if wavelength is None else _poni_number(fields, "wavelength", where),
            "pixel1": pixels["pixel1"], "pixel2": pixels["pixel2"], "shape": shape,
            "detector": fields.get("detector")}


def _find(parameters, name):
    """A header parameter by name, ignoring case."""
    for key, value in parameters.items():
        if key.lower() == name.lower():
            return value
    return None


# h c in eV m: a photon of 12398.42 eV has a wavelength of 1 Angstrom.
_HC_EV_M = 1.239841984e-6


def geometry_from_parameters(parameters):
    """Integration geometry from a CBF file's header lines (``image.parameters``).

    Uses ``Detector_distance``, ``Wavelength`` (or ``Energy`` in eV),
    ``Pixel_size`` (x along the columns, then y along the rows) and
    ``Beam_xy`` (the beam centre in pixels, x then y, counted from the
    outer corner of the first pixel; or a length). The detector is taken
    as normal to the beam: the rotations are 0, and the beam centre is
    the point of normal incidence.

    Returns
    -------
    dict
        ``distance``, ``poni1``, ``poni2``, ``rot1``, ``rot2``, ``rot3``,
        ``wavelength``, ``pixel1``, ``pixel2`` (SI units), as for
        :class:`Integrator`.

    Raises
    ------
    ValueError
        When a line is missing or holds no number of a length (naming it).
    """
    def length(name, count):
        p = _find(parameters, name)
        if p is None:
            raise ValueError("the header has no %s line" % name)
        values = p.value if isinstance(p.value, tuple) else (p.value,)
        if len(values) != count or isinstance(p.value, str):
            raise ValueError("the header's %s is not %d number%s with a unit: %r"
                             % (name, count, "s" if count > 1 else "", p.value))
        try:
            return p.to("m") if count > 1 else (p.to("m"),)
        except ValueError:
            raise ValueError("the header's %s is not a length: %r %s" % (name, p.value, p.unit)) from None

    pixel2, pixel1 = length("Pixel_size", 2)
    (distance,) = length("Detector_distance", 1)
    beam = _find(parameters, "Beam_xy")
    if beam is None or not isinstance(beam.value, tuple) or len(beam.value) != 2:
        raise ValueError("the header has no Beam_xy line of two numbers")
    if beam.unit in ("pixels", ""):
        poni2, poni1 = beam.value[0] * pixel2, beam.value[1] * pixel1
    else:
        poni2, poni1 = length("Beam_xy", 2)
    wave = _find(parameters, "Wavelength")
    if wave is not None and not isinstance(wave.value, tuple) and not isinstance(wave.value, str):
        (wavelength,) = length("Wavelength", 1)
    else:
        energy = _find(parameters, "Energy")
        if energy is None or isinstance(energy.value, (str, tuple)) or energy.unit not in ("eV", "keV"):
            raise ValueError("the header has no Wavelength line (nor an Energy line in eV)")
        wavelength = _HC_EV_M / energy.to("eV")
    return {"distance": distance, "poni1": poni1, "poni2": poni2, "rot1": 0.0, "rot2": 0.0, "rot3": 0.0,
            "wavelength": wavelength, "pixel1": pixel1, "pixel2": pixel2}


def beam_centre(geometry):
    """Where the direct beam meets the detector: (row, column) in pixel units, pixel centres at k + 0.5.

    Parameters
    ----------
    geometry : dict
        ``distance``, ``poni1``, ``poni2``, ``rot1``, ``rot2``, ``rot3``,
        ``pixel1``, ``pixel2`` as :func:`read_poni` gives them.

    Returns
    -------
    (float, float)
        Measured, as the PONI is, from the outer corner of the first pixel:
        without rotations the PONI over the pixel size. The point where
        2theta is 0, which rotations move away from the PONI by about
        distance x rotation. None when the detector is parallel to the beam.
    """
    g = geometry
    c1, c2, c3 = (math.cos(g[k]) for k in ("rot1", "rot2", "rot3"))
    s1, s2, s3 = (math.sin(g[k]) for k in ("rot1", "rot2", "rot3"))
    # The laboratory coordinates t1, t2 across the beam vanish there (see the header's geometry).
    a11, a12, b1 = c2 * c3, c3 * s1 * s2 - c1 * s3, (c1 * c3 * s2 + s1 * s3) * g["distance"]
    a21, a22, b2 = c2 * s3, c1 * c3 + s1 * s2 * s3, (c1 * s2 * s3 - c3 * s1) * g["distance"]
    det = a11 * a22 - a12 * a21
    if abs(det) < 1e-12:
        return None
    p1 = (b1 * a22 - a12 * b2) / det
    p2 = (a11 * b2 - a21 * b1) / det
    return (p1 + g["poni1"]) / g["pixel1"], (p2 + g["poni2"]) / g["pixel2"]


# ---- results ------------------------------------------------------------

class Curve:
    """A curve from :meth:`Integrator.integrate1d`.

    Unpacks as ``q, intensity, sigma, count = curve``.

    Attributes
    ----------
    radial : ndarray of float64, (bins,)
        Bin centres in ``unit`` (``q`` is the same array).
    intensity : ndarray of float64, (bins,)
        Sum of signal over sum of normalisation; NaN for an empty bin.
    sigma : ndarray of float64, (bins,)
        Its standard deviation under the error model; NaN for an empty bin
        or without an error model.
    count : ndarray of uint64, (bins,)
        Pixels that went into each bin.
    sum_signal, sum_normalisation, sum_variance : ndarray of float64, (bins,)
        The raw sums behind ``intensity`` and ``sigma``.
    unit : str
        One of :data:`UNITS`.
    """

    __slots__ = ("radial", "intensity", "sigma", "count", "sum_signal", "sum_normalisation", "sum_variance",
                 "unit")

    def __init__(self, radial, intensity, sigma, count, unit="q_A^-1", sum_signal=None, sum_normalisation=None,
                 sum_variance=None):
        self.radial = radial
        self.intensity = intensity
        self.sigma = sigma
        self.count = count
        self.unit = unit
        self.sum_signal = sum_signal
        self.sum_normalisation = sum_normalisation
        self.sum_variance = sum_variance

    @property
    def q(self):
        return self.radial

    def __iter__(self):
        return iter((self.radial, self.intensity, self.sigma, self.count))

    def __getitem__(self, index):
        """c[0]..c[3]: radial, intensity, sigma, count, as the curve unpacks."""
        return (self.radial, self.intensity, self.sigma, self.count)[index]

    def __len__(self):
        return len(self.radial)

    def __repr__(self):
        return "Curve(%d bins in %s, %d pixels)" % (len(self.radial), self.unit, int(self.count.sum()))

    def points(self):
        """The bins a curve file or the analysis can take: (radial, intensity, sigma) of float64.

        Leaves out empty bins and bins whose sigma is not above 0 (a curve
        file's errors must be), which a plot of the arrays would show as
        gaps anyway.
        """
        keep = (self.count > 0) & (self.sigma > 0) & np.isfinite(self.intensity)
        return self.radial[keep], self.intensity[keep], self.sigma[keep]

    def save(self, path):
        """Write the curve as a three-column text file: radial position, intensity, sigma.

        The columns ``tavrix-sas``, :func:`tavrix.read_curve` and other
        small-angle programs read, behind ``#`` comment lines naming the
        unit. The rows are those of :meth:`points`, in 9 significant digits.
        The file is written under a temporary name and renamed (a device
        or FIFO given as ``path`` is written into directly).

        Raises
        ------
        ValueError
            When no bin has a positive sigma (integrate with an error model).
        """
        radial, intensity, sigma = self.points()
        if not radial.size:
            raise ValueError("Curve.save: no bin has a count and a positive sigma")
        column = "q(%s)" % _Q_UNITS[self.unit] if self.unit in _Q_UNITS else self.unit
        path = os.fspath(path)
        # One format over zipped lists: three times faster than np.savetxt, the same text.
        rows = "".join(map("%.9g %.9g %.9g\n".__mod__, zip(radial.tolist(), intensity.tolist(),
                                                              sigma.tolist())))
        if _output.special_target(path):
            with open(path, "w") as out:        # a device or FIFO: written into, its errors raised
                out.write("# %s I sigma\n" % column)
                out.write(rows)
            return
        tmp = "%s.%d.%d.tmp" % (path, os.getpid(), threading.get_ident())
        mode = _output.existing_mode(path)
        try:
            with open(tmp, "w") as out:
                if mode is not None:
                    os.fchmod(out.fileno(), mode)
                out.write("# %s I sigma\n" % column)
                out.write(rows)
            os.replace(tmp, path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    def analyse(self, guinier_points="auto", porod_points="auto", **options):
        """The Guinier/Porod analysis of the curve (:func:`tavrix.porod_guinier`).

        Takes the bins of :meth:`points`; both windows are chosen
        automatically unless given. Rg comes in the inverse of the q unit
        (Angstrom for ``q_A^-1``, nm for ``q_nm^-1``).

        Raises
        ------
        ValueError
            For a curve over 2theta or radius rather than q, or one without
            points.
        """
        from . import analysis
        if self.unit not in _Q_UNITS:
            raise ValueError("Curve.analyse: the analysis needs a curve over q, not %s" % self.unit)
        q, intensity, sigma = self.points()
        if not q.size:
            raise ValueError("Curve.analyse: no bin has a count and a positive sigma (integrate with an error "
                             "model)")
        return analysis.porod_guinier(q, intensity, sigma, guinier_points=guinier_points,
                                      porod_points=porod_points, **options)


class Cake:
    """A 2-D integration from :meth:`Integrator.integrate2d`.

    Attributes
    ----------
    radial : ndarray of float64, (radial_bins,)
        Radial bin centres in ``unit``.
    azimuthal : ndarray of float64, (azimuth_bins,)
        Azimuthal bin centres in degrees (chi, in (-180, 180]).
    intensity, sigma, sum_signal, sum_normalisation, sum_variance : ndarray of float64, (azimuth_bins, radial_bins)
    count : ndarray of uint64, (azimuth_bins, radial_bins)
    unit : str
    """

    __slots__ = ("radial", "azimuthal", "intensity", "sigma", "count", "sum_signal", "sum_normalisation",
                 "sum_variance", "unit")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def __iter__(self):
        return iter((self.intensity, self.radial, self.azimuthal))

    def __repr__(self):
        return "Cake(%d x %d bins in degrees x %s)" % (len(self.azimuthal), len(self.radial), self.unit)


# ---- plans --------------------------------------------------------------

class _Plan:
    """One library plan; freed with the object."""

    __slots__ = ("handle", "radial_bins", "azimuth_bins", "radial", "azimuthal", "nbytes", "__weakref__")

    #: Plans made in this process (a forked child counts on from its parent's figure).
    made = 0

    def __init__(self, geometry, setup):
        status = ctypes.c_int32()
        handle = _lib.KV_CreateIntegrationPlan(geometry, setup, status)
        if not handle:
            _check(status.value or _lib.KV_INTEGRATION_NO_MEMORY, "Integrator")
        _Plan.made += 1
        self.handle = handle
        self.radial_bins = setup.radialBins
        self.azimuth_bins = max(1, setup.azimuthalBins)
        self.radial = np.empty(self.radial_bins, np.float64)
        self.azimuthal = np.empty(self.azimuth_bins, np.float64)
        _check(_lib.KV_IntegrationBinCentres(handle, self.radial.ctypes.data, self.azimuthal.ctypes.data),
               "Integrator")
        self.radial.flags.writeable = False
        self.azimuthal.flags.writeable = False
        self.nbytes = int(_lib.KV_IntegrationPlanBytes(handle))

    def __del__(self):
        handle, self.handle = getattr(self, "handle", None), None
        if handle and _lib is not None and _lib.KV_FreeIntegrationPlan is not None:
            _lib.KV_FreeIntegrationPlan(handle)

    def apply(self, frame, pixel_type):
        n = self.radial_bins * self.azimuth_bins
        out = np.empty((6, n), np.float64)       # one allocation for the six results
        result = _lib.KV_IntegrationResult(out[0].ctypes.data, out[1].ctypes.data, out[2].ctypes.data,
                                           out[3].ctypes.data, out[4].ctypes.data, out[5].ctypes.data)
        _check(_lib.KV_Integrate(self.handle, address(frame), pixel_type, result), "integrate")
        return out


class _PlanSet:
    """The plans of one set-up (by number of azimuthal bins), and the lock under which they are made."""

    __slots__ = ("lock", "plans")

    def __init__(self):
        self.lock = threading.Lock()
        self.plans = {}


# Plan sets of Integrators that arrived pickled in this process, by their
# fingerprint: every copy of one set-up that lands in a worker (a Dask
# worker, a process pool that is not forked and gets a copy per run of
# items) uses the plan the first copy made there. The last few set-ups are
# kept even when no copy is left, for the next run of items; Integrators
# made here are not kept, so a process that makes many frees their plans.
_PROCESS_PLANS = collections.OrderedDict()
_PROCESS_PLANS_KEPT = 4
_PROCESS_PLANS_LOCK = threading.Lock()


def _arrived_plans(fingerprint):
    with _PROCESS_PLANS_LOCK:
        plans = _PROCESS_PLANS.get(fingerprint)
        if plans is None:
            plans = _PROCESS_PLANS[fingerprint] = _PlanSet()
        _PROCESS_PLANS.move_to_end(fingerprint)
        while len(_PROCESS_PLANS) > _PROCESS_PLANS_KEPT:
            _PROCESS_PLANS.popitem(last=False)
        return plans


def _forget_process_plans():
    global _PROCESS_PLANS_LOCK
    _PROCESS_PLANS_LOCK = threading.Lock()


if hasattr(os, "register_at_fork"):
    # A forked child keeps its parent's plans (they are read-only memory)
    # but not a lock another thread held.
    os.register_at_fork(after_in_child=_forget_process_plans)


class Integrator:
    """Azimuthal integration of frames of one detector geometry.

    Parameters
    ----------
    poni : str or os.PathLike, optional
        A PONI calibration file (:func:`read_poni`); keywords given as well
        override its values.
    shape : (int, int), optional
        Frame shape (rows, columns); required unless the PONI file gives it.
    bins : int
        Radial bins (default 1000).
    range : (float, float), optional
        Radial range in ``unit``; default: from the nearest to the farthest
        pixel that takes part.
    unit : {"q_A^-1", "q_nm^-1", "2th_deg", "r_mm"}
    mask : 2-D array_like of bool, optional
        The frame's shape; True (nonzero) excludes a pixel.
    solid_angle : bool
        Divide by each pixel's solid angle relative to the point of normal
        incidence (default True).
    polarization : float, optional
        Polarization factor in [-1, 1] (0: unpolarized; ~0.95 for a
        horizontally polarized synchrotron beam); None: no correction.
    azimuth_range : (float, float), optional
        Degrees of chi, in (-180, 180]; default the full circle.
    error_model : {"poisson", "azimuthal", None}
        How sigma is worked out: the variance of a pixel as max(1, counts);
        the scatter of a bin's pixels about its mean; or not at all (NaN).
    parameters : dict, optional
        ``image.parameters`` of a CBF file, for the geometry where no PONI
        file is given (:func:`geometry_from_parameters`).
    distance, poni1, poni2, rot1, rot2, rot3, wavelength, pixel1, pixel2 : float
        The geometry as a PONI file gives it, in SI units (m, rad); rotations
        default to 0. ``pixel_size`` sets both pixel sizes at once (a float,
        or (pixel1, pixel2)).

    Raises
    ------
    TypeError
        For a keyword that is not one of these.
    ValueError
        For a missing or bad geometry value, bins, range, unit, mask shape,
        polarization or error model.
    RuntimeError
        When the loaded library lacks the radial integration.

    Notes
    -----
    The 1-D plan is made at once; a plan for each number of azimuthal bins
    on first use of :meth:`integrate2d`. ``plan_bytes`` tells their memory.
    Every method is thread-safe, and integrations from several threads run
    in parallel. Pickling sends the geometry and mask, not the plan: the
    receiving process makes its plan once (the first copy of a given
    set-up to arrive there makes it, later copies reuse it).
    """

    def __init__(self, poni=None, shape=None, bins=1000, range=None, unit="q_A^-1", mask=None, solid_angle=True,
                 polarization=None, azimuth_range=None, error_model="poisson", parameters=None, **geometry):
        if _lib.KV_CreateIntegrationPlan is None:
            raise RuntimeError("Integrator: the loaded library (%s) has no radial integration" % _lib.path)
        values = {key: None for key in _GEOMETRY_KEYS}
        values.update(rot1=0.0, rot2=0.0, rot3=0.0)
        if poni is not None:
            read = read_poni(poni)
            if shape is None:
                shape = read["shape"]
            values.update({k: read[k] for k in _GEOMETRY_KEYS if read[k] is not None})
        elif parameters is not None:
            values.update(geometry_from_parameters(parameters))
        if "pixel_size" in geometry:
            size = geometry.pop("pixel_size")
            values["pixel1"], values["pixel2"] = (size, size) if np.isscalar(size) else tuple(size)
        unknown = set(geometry) - set(_GEOMETRY_KEYS)
        if unknown:
            raise TypeError("Integrator: unknown keyword%s %s" % ("s" if len(unknown) > 1 else "",
                                                                   ", ".join(sorted(unknown))))
        values.update(geometry)
        missing = [k for k in _GEOMETRY_KEYS if values[k] is None]
        if missing:
            raise ValueError("Integrator: the geometry lacks %s" % ", ".join(missing))
        if shape is None:
            raise ValueError("Integrator: the frame shape is needed (shape=(rows, columns))")
        shape = tuple(int(n) for n in shape)
        if len(shape) != 2 or min(shape) < 1:
            raise ValueError("Integrator: shape must be two positive numbers, not %r" % (shape,))
        if unit not in _lib.KV_RADIAL_UNITS:
            raise ValueError("Integrator: unit must be one of %s, not %r" % (", ".join(UNITS), unit))
        if error_model not in _lib.KV_ERROR_MODELS:
            raise ValueError("Integrator: error_model must be 'poisson', 'azimuthal' or None, not %r"
                             % (error_model,))
        if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
            raise ValueError("Integrator: bins must be a positive int, not %r" % (bins,))
        self.shape = shape
        self.geometry = {k: float(values[k]) for k in _GEOMETRY_KEYS}
        self.bins = int(bins)
        self.unit = unit
        self.range = None if range is None else _pair(range, "range")
        self.azimuth_range = None if azimuth_range is None else _pair(azimuth_range, "azimuth_range")
        self.solid_angle = bool(solid_angle)
        self.polarization = None if polarization is None else float(polarization)
        self.error_model = error_model
        self.mask = None if mask is None else _mask(mask, shape)
        self._plans = _PlanSet()
        self._fingerprint = None
        self._plan(0)

    # ---- pickling: the set-up travels, the plan is made where it lands ----
    def __getstate__(self):
        state = {k: getattr(self, k) for k in ("shape", "geometry", "bins", "unit", "range", "azimuth_range",
                                                "solid_angle", "polarization", "error_model")}
        state["mask"] = None if self.mask is None else np.packbits(self.mask.reshape(-1))
        return state

    def __setstate__(self, state):
        mask = state.pop("mask")
        self.__dict__.update(state)
        if mask is not None:
            count = self.shape[0] * self.shape[1]
            mask = np.unpackbits(mask, count=count).reshape(self.shape).view(np.bool_)
            mask.flags.writeable = False
        self.mask = mask
        self._fingerprint = None
        self._plans = _arrived_plans(self.fingerprint())

    def fingerprint(self):
        """A text that two Integrators of the same set-up share (geometry, bins, mask, corrections)."""
        if self._fingerprint is None:
            state = self.__getstate__()
            mask = state.pop("mask")
            digest = hashlib.sha1(repr(sorted(state.items())).encode())
            if mask is not None:
                digest.update(mask.tobytes())
            self._fingerprint = digest.hexdigest()
        return self._fingerprint

    def _plan(self, azimuth_bins):
        plans = self._plans.plans
        plan = plans.get(azimuth_bins)
        if plan is not None:
            return plan
        with self._plans.lock:
            plan = plans.get(azimuth_bins)
            if plan is None:
                plan = plans[azimuth_bins] = _Plan(self._geometry_struct(), self._setup_struct(azimuth_bins))
        return plan

    def _geometry_struct(self):
        g = self.geometry
        return _lib.KV_IntegrationGeometry(self.shape[0], self.shape[1], g["pixel1"], g["pixel2"], g["distance"],
                                           g["poni1"], g["poni2"], g["rot1"], g["rot2"], g["rot3"],
                                           g["wavelength"])

    def _setup_struct(self, azimuth_bins):
        low, high = self.range if self.range is not None else (0.0, 0.0)
        a_low, a_high = self.azimuth_range if self.azimuth_range is not None else (0.0, 0.0)
        mask = None if self.mask is None else self.mask.view(np.uint8)
        setup = _lib.KV_IntegrationSetup(self.bins, azimuth_bins, _lib.KV_RADIAL_UNITS[self.unit], low, high,
                                         a_low, a_high, int(self.solid_angle),
                                         math.nan if self.polarization is None else self.polarization,
                                         None if mask is None else mask.ctypes.data,
                                         _lib.KV_ERROR_MODELS[self.error_model])
        setup._mask_keepalive = mask
        return setup

    # ---- what the plan holds ----
    @property
    def radial(self):
        """Radial bin centres in ``unit`` (read-only float64 array)."""
        return self._plan(0).radial

    @property
    def plan_bytes(self):
        """Memory held by the plans made so far, in bytes."""
        return sum(plan.nbytes for plan in list(self._plans.plans.values()))

    def positions(self):
        """Every pixel's radial position (in ``unit``) and chi (degrees), two float64 arrays of the frame's shape."""
        radial = np.empty(self.shape, np.float64)
        chi = np.empty(self.shape, np.float64)
        _check(_lib.KV_IntegrationPixelPositions(self._plan(0).handle, radial.ctypes.data, chi.ctypes.data),
               "positions")
        return radial, chi

    def normalisation(self):
        """Every pixel's normalisation (solid angle x polarization; 1 without corrections), float32."""
        out = np.empty(self.shape, np.float32)
        _check(_lib.KV_IntegrationPixelNormalisation(self._plan(0).handle, out.ctypes.data), "normalisation")
        return out

    # ---- integration ----
    def _frame(self, frame):
        data = frame if isinstance(frame, np.ndarray) else getattr(frame, "data", frame)
        if not isinstance(data, np.ndarray):
            data = np.asarray(data)
        if data.shape != self.shape:
            raise ValueError("integrate: a frame of shape %s for an Integrator of shape %s"
                             % (data.shape, self.shape))
        dtype = data.dtype
        if dtype.byteorder not in "=|":
            dtype = dtype.newbyteorder("=")
        if dtype in _WIDENED:
            dtype = np.dtype(_WIDENED[dtype])
        pixel_type = _PIXEL_TYPES.get(dtype)
        if pixel_type is None:
            raise TypeError("integrate: frames of int32, uint32, uint16, float32 (or int16, uint8, float64, "
                            "converted) pixels; got %s" % data.dtype)
        if data.dtype != dtype or not data.flags.c_contiguous:
            data = np.ascontiguousarray(data, dtype=dtype)
        return data, pixel_type

    def integrate1d(self, frame):
        """Integrate one frame into a curve.

        Parameters
        ----------
        frame : 2-D ndarray or CbfImage
            The Integrator's shape. int32 (negative values, the detector's
            gap and bad-pixel flags, take no part), uint32, uint16 and float32
            (values that are not finite take no part) C-contiguous frames are
            used in place; int16, uint8 and float64 frames, and other
            layouts, are converted first (a copy). A :class:`CbfImage` is
            taken for its ``data``.

        Returns
        -------
        Curve

        Raises
        ------
        TypeError
            For another dtype.
        ValueError
            For a frame of another shape.

        Thread-safe; the GIL is released while the library integrates.
        """
        data, pixel_type = self._frame(frame)
        plan = self._plan(0)
        out = plan.apply(data, pixel_type)
        return Curve(plan.radial, out[0], out[1], out[5].view(np.uint64), self.unit, out[2], out[3], out[4])

    def integrate2d(self, frame, azimuth_bins=360):
        """Integrate one frame into a cake of azimuthal by radial bins.

        Parameters
        ----------
        frame : 2-D ndarray or CbfImage
            As for :meth:`integrate1d`.
        azimuth_bins : int
            Azimuthal bins over ``azimuth_range`` (default the full circle);
            a plan per number of bins is made on first use and kept.

        Returns
        -------
        Cake
            Arrays of shape (azimuth_bins, bins).

        Thread-safe.
        """
        if isinstance(azimuth_bins, bool) or not isinstance(azimuth_bins, (int, np.integer)) or azimuth_bins < 1:
            raise ValueError("integrate2d: azimuth_bins must be a positive int, not %r" % (azimuth_bins,))
        data, pixel_type = self._frame(frame)
        plan = self._plan(int(azimuth_bins))
        out = plan.apply(data, pixel_type).reshape(6, plan.azimuth_bins, plan.radial_bins)
        return Cake(radial=plan.radial, azimuthal=plan.azimuthal, intensity=out[0], sigma=out[1],
                    count=out[5].view(np.uint64), sum_signal=out[2], sum_normalisation=out[3],
                    sum_variance=out[4], unit=self.unit)

    def __repr__(self):
        g = self.geometry
        return ("Integrator(shape=%s, bins=%d, unit=%r, distance=%.6g, poni1=%.6g, poni2=%.6g, wavelength=%.6g)"
                % (self.shape, self.bins, self.unit, g["distance"], g["poni1"], g["poni2"], g["wavelength"]))


def _pair(value, name):
    try:
        low, high = (float(v) for v in value)
    except (TypeError, ValueError):
        raise ValueError("Integrator: %s must be two numbers (low, high), not %r" % (name, value)) from None
    if not (math.isfinite(low) and math.isfinite(high)) or not low < high:
        raise ValueError("Integrator: %s must be two finite numbers, low < high; got %r" % (name, value))
    return low, high


def _mask(mask, shape):
    array = np.asarray(mask)
    if array.shape != shape:
        raise ValueError("Integrator: a mask of shape %s for frames of shape %s" % (array.shape, shape))
    if array.dtype.kind not in "biuf":
        raise TypeError("Integrator: a mask of booleans, not %s" % array.dtype)
    out = np.ascontiguousarray(array != 0)
    out.flags.writeable = False
    return out
