"""Guinier/Porod analysis of small-angle scattering curves.

Every analysis drives a fitting engine of its own inside the library, so
:func:`porod_guinier` releases the GIL for the length of the library call
and analyses from several threads run in parallel. The :class:`Analysis`
methods are plain Python and thread-safe; :func:`read_curve` (re-exported
here) is the library's reader, from :mod:`tavrix.curves`.
"""

import ctypes
import math
import threading
import warnings

import numpy as np

from . import _lib
from ._arrays import address
from .curves import read_curve  # the library's reader, kept importable from here

__all__ = ["porod_guinier", "read_curve", "Analysis", "AnalysisWarning", "RESULT_NAMES"]

#: The 48 results, in the library's order, named by the library.
RESULT_NAMES = tuple(_lib.KV_AnalysisResultName(i).decode("ascii") for i in range(_lib.KV_RESULT_COUNT))

# Call buffers, one set per thread: nothing is allocated per call, and
# analyses on other threads never share them.
_THREAD_BUFFERS = threading.local()


class _CallBuffers:
    __slots__ = ("results", "results_addr", "options", "options_ref", "report", "report_ref")

    def __init__(self):
        self.results = (ctypes.c_float * 48)()
        self.results_addr = ctypes.addressof(self.results)
        self.options = _lib.KV_AnalysisOptions()
        self.options_ref = ctypes.byref(self.options)
        self.report = _lib.KV_AnalysisReport()
        self.report_ref = ctypes.byref(self.report)


def _call_buffers():
    try:
        return _THREAD_BUFFERS.value
    except AttributeError:
        _THREAD_BUFFERS.value = buffers = _CallBuffers()
        return buffers

class AnalysisWarning(RuntimeWarning):
    """What the library said while it analysed a curve (a fit it could not solve, a failed stage)."""


# ---- the library's diagnostics ----
#
# The library hands its diagnostics (a singular fit, a failed stage) to the
# message callback on the thread that runs the analysis. The package's
# callback keeps them in a list of that thread, which the analysis running
# there takes afterwards: analyses on other threads never mix theirs in.
_DIAGNOSTICS = threading.local()


def _on_message(system, code, value, data):
    try:
        if code != _lib.KV_MESSAGE_DIAGNOSTIC:
            # A host's own messages go on to the callback it had before.
            return _PREVIOUS(system, code, value, data) if _PREVIOUS else 0
        text = ctypes.string_at(data).decode("utf-8", "replace") if data else ""
        pending = getattr(_DIAGNOSTICS, "pending", None)
        if pending is not None:
            pending.append((value, text))
        else:
            warnings.warn("libTavrix: %s (%s)" % (_sentence(value, text), text.strip()), AnalysisWarning,
                          stacklevel=2)
    except BaseException:        # nothing may escape into the library's stack
        pass
    return 0


_CALLBACK = _lib.MessageCallback(_on_message)   # kept alive as long as the module
_PREVIOUS = _lib.KV_SetCallback(_CALLBACK)
_PREVIOUS = _lib.MessageCallback(_PREVIOUS) if _PREVIOUS else None


def _sentence(kind, text):
    sentence = _lib.KV_DiagnosticText(kind) if _lib.KV_DiagnosticText is not None else None
    return sentence.decode("utf-8", "replace") if sentence else text.strip()


def _diagnostics_text(messages):
    """The sentences of an analysis' messages, each once, in order of first appearance."""
    counts = {}
    for kind, text in messages:
        sentence = _sentence(kind, text)
        counts[sentence] = counts.get(sentence, 0) + 1
    return "; ".join(s if n == 1 else "%s (%d times)" % (s, n) for s, n in counts.items())


def _warn(result, where="porod_guinier", stacklevel=3):
    """One warning for everything the library said while analysing `result`'s curve."""
    if not result._messages:
        return
    text = _diagnostics_text(result._messages)
    report = result._raw_report
    if report is not None and not (result.report["flags"] & 0x0080):
        # Every final stage succeeded: the messages came from trial fits of the window search.
        text = "the analysis succeeded; on the way, while trying windows: " + text
    warnings.warn("%s: %s" % (where, text), AnalysisWarning, stacklevel=stacklevel)


_F32 = np.dtype(np.float32)
_FLAG_TEXTS = {}
if _lib.KV_AnalysisFlagText is not None:
    for _bit, _name in _lib.KV_ANALYSIS_FLAGS:
        _FLAG_TEXTS[_name] = (_lib.KV_AnalysisFlagText(_bit) or b"").decode("utf-8", "replace")


def _curve_array(values, name):
    if (type(values) is np.ndarray and values.dtype is _F32 and values.ndim == 1
            and values.flags.c_contiguous):
        return values
    array = np.asarray(values)
    if array.dtype.kind not in "fiu":
        raise TypeError("%s: numbers are needed, got dtype %s" % (name, array.dtype))
    if array.ndim != 1:
        raise ValueError("%s: a 1-D array is needed, not %d-D" % (name, array.ndim))
    return np.ascontiguousarray(array, dtype=_F32)


def _window(value, name):
    if value == "auto":
        return 0
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s: an int or 'auto' is needed, not %r" % (name, value))
    if value < 1 or value > 0x7FFFFFFF:
        raise ValueError("%s: a window of 1 point or more is needed, not %d" % (name, value))
    return int(value)


def porod_guinier(q, intensity, error, guinier_points="auto", porod_points="auto", report=True, guinier_range=None,
                  guinier_correction=True):
    """Guinier/Porod analysis of one scattering curve.

    A Porod fit I = Bg + c4 q**-4 over the high-q window, a Guinier fit
    I = I0 exp(-Rg**2 q**2 / 3) over the low-q window, then the integrals of
    I, q I and q**2 I, the invariant, the Porod volume and the ratios.

    Parameters
    ----------
    q, intensity, error : 1-D arrays of the same length n >= 1
        Scattering vector (never decreasing, as :func:`read_curve` requires
        of a file; > 0 in the Porod window), intensities and their standard
        deviations (> 0). float32 C-contiguous arrays are used in place;
        anything else is converted to float32 (a copy).
    guinier_points : int or "auto"
        Points of non-zero intensity from the low-q end; "auto" chooses the
        window as ``tavrix-sas --guinier auto`` does (its start past low-q
        points shadowed by the beamstop, smeared or lifted by aggregates,
        qmax Rg at most 1.3 with 8 points at least; with
        ``guinier_correction=False`` shrunk where the bias of the Guinier
        law outweighs the noise; without such a window no Rg, and the flag
        ``NO_GUINIER_WINDOW``).
    porod_points : int or "auto"
        Points at the high-q end; "auto" (the default, as ``tavrix-sas``)
        lets the library choose the window where the tail follows q**-4.
    report : bool
        True (the default): the library's automatic analysis, which also
        judges the result (flags, shape hint, the spread of Rg and I0 over
        neighbouring windows, the free Porod exponent); this costs about
        as much again as the fits. False, with integer windows only: the
        plain analysis (the same 48 results, about twice as fast), without
        flags, spreads or exponent.
    guinier_range : (qmin, qmax) or None
        The expert's Guinier window by q (in the curve's q unit): the points
        with qmin <= q <= qmax of non-zero intensity. Either bound may be
        None, leaving that end to the search (qmax Rg at most 1.3, at least
        8 points). Takes precedence over ``guinier_points``; needs
        ``report=True``. The report's ``guinierFirst`` and ``guinierLast``
        are the indices of the window's first and last point.
    guinier_correction : bool
        True (the default, with the report): RG and I0 are the Guinier
        line's corrected for the Guinier law's own bias over the window
        (the particle's best estimate; ``RGSlope`` keeps the line's own
        Rg). False: RG and I0 are the straight line's, as ``report=False``
        gives them.

    Returns
    -------
    Analysis
        The 48 results as attributes, the windows and the quality report.

    Raises
    ------
    TypeError
        For non-numeric arrays or a window that is neither an int nor "auto".
    ValueError
        For arrays of different lengths, an empty curve, q that decreases
        from a point to the next, or a window below 1.
    RuntimeError
        For "auto" with a library that lacks the automatic analysis
        (KV_AnalyseCurve), or a failure status of the library.

    Notes
    -----
    Thread-safe, and analyses from several threads run in parallel: each
    drives a fitting engine of its own and the GIL is released during the
    library call. What the library says about the curve (a fit it could
    not solve, a failed stage) becomes one :class:`AnalysisWarning` (and
    is kept in ``messages``); when the library fails, it is the text of the
    RuntimeError. Nothing is printed.
    """
    result = _porod_guinier(q, intensity, error, guinier_points, porod_points, report, guinier_range,
                            guinier_correction)
    _warn(result)
    return result


def _porod_guinier(q, intensity, error, guinier_points="auto", porod_points="auto", report=True, guinier_range=None,
                   guinier_correction=True):
    """porod_guinier without its warning: the messages stay in the result."""
    q = _curve_array(q, "q")
    intensity = _curve_array(intensity, "intensity")
    error = _curve_array(error, "error")
    n = q.shape[0]
    if intensity.shape[0] != n or error.shape[0] != n:
        raise ValueError("porod_guinier: q, intensity and error differ in length (%d, %d, %d)"
                         % (n, intensity.shape[0], error.shape[0]))
    if n < 1:
        raise ValueError("porod_guinier: the curve has no points")
    if n > 0x7FFFFFFF:
        raise ValueError("porod_guinier: more than 2**31 - 1 points")
    _check_order(q)
    guinier = _window(guinier_points, "guinier_points")
    porod = _window(porod_points, "porod_points")
    bounds = _guinier_bounds(guinier_range)
    if bounds != (0.0, 0.0) and not report:
        raise ValueError("porod_guinier: guinier_range comes with the report; pass report=True")
    qa, ia, ea = address(q), address(intensity), address(error)
    buffers = _call_buffers()
    _DIAGNOSTICS.pending = messages = []
    try:
        values, report, status = _call(buffers, report, guinier, porod, qa, ia, ea, n, bounds, guinier_correction)
    finally:
        _DIAGNOSTICS.pending = None
    if report is not None:
        # The automatic analysis reports its stages' failures in the report,
        # not as messages: they are told alike.
        stages = _lib.KV_AnalysisReport.from_buffer_copy(report).stageStatus
        for kind, stage, status_of_stage in zip((7, 8, 9), ("ExtraPorod", "ExtraGuinier", "CalcStructParam"), stages):
            if status_of_stage != 0:
                messages.append((kind, "error %d %s" % (status_of_stage, stage)))
    if status != 0:
        said = _diagnostics_text(messages)
        raise RuntimeError("porod_guinier: the library failed (status %d)%s" % (status, ": " + said if said else ""))
    result = Analysis.__new__(Analysis)
    result._library_values = tuple(values)
    result._no_rg, no_i0 = _missing_guinier(values, report, intensity)
    result._values = _shown_values(values, result._no_rg, no_i0)
    result._raw_report = report
    result._curve = (q, intensity, error)
    result._requested = (guinier, porod)
    result._messages = tuple(messages)
    return result


def _check_order(q):
    """The one rule on the order of q, as the curve reader has it: q never decreases (repeats are kept)."""
    if q.size > 1:
        falls = np.flatnonzero(q[1:] < q[:-1])
        if falls.size:
            k = int(falls[0]) + 1
            raise ValueError("porod_guinier: q decreases at point %d (%r after %r); the analysis needs q in "
                             "ascending order, as read_curve gives it" % (k, float(q[k]), float(q[k - 1])))


_RG, _RG_ERR, _I0, _I0_ERR, _GUINIER_CHI2, _POROD_CHI2 = 3, 4, 1, 2, 0, 5


_TOO_FEW_POINTS, _NO_GUINIER_WINDOW = 0x0100, 0x0400
_CORRECTED = 0x80  # KV_WINDOW_CORRECTED of the report's guinierWhy


def _missing_guinier(values, report, intensity):
    """(why there is no Rg or "", whether there is no I0) from the library's results.

    A failed Guinier stage leaves the marker -1 in RG and I0; a negative
    Rg**2 leaves RG the root of its magnitude with a not-a-number error (the
    plain analysis) or not a number (the automatic one). A curve too short
    for its windows gives numbers from a window it does not have: no Rg and
    no I0, as tavrix-sas refuses such a curve.
    """
    raw = _lib.KV_AnalysisReport.from_buffer_copy(report) if report is not None else None
    stage = raw.stageStatus[1] if raw is not None else 0
    rg, rg_err = values[_RG], values[_RG_ERR]
    if raw is not None and raw.flags & _TOO_FEW_POINTS:
        text = _FLAG_TEXTS.get("TOO_FEW_POINTS") or "too few points for a window"
        return ("%d points, %d of non-zero intensity: %s"
                % (intensity.size, int(np.count_nonzero(intensity)), text)), True
    failed = stage != 0 or rg == -1.0
    if failed:
        return "the Guinier fit failed", True
    if raw is not None and raw.flags & _NO_GUINIER_WINDOW:
        return "no Guinier window meets qmax*Rg <= 1.3 with enough points", False
    # The reasons in tavrix-sas's words.
    if not math.isfinite(rg):
        return ("the fitted Rg^2 is negative or 0: the intensity does not fall with q at low q (aggregation, or a "
                "structure factor), so the Guinier law does not hold there"), False
    if not rg > 0:
        return "the fitted Rg^2 is 0", False
    if math.isnan(rg_err):
        return ("the fitted Rg^2 is negative: the intensity rises with q at low q (aggregation, or a structure "
                "factor), so the Guinier law does not hold there"), False
    return "", False


def _shown_values(values, no_rg, no_i0):
    """The 48 results with the library's markers as NaN: no Rg, no I0, chi-squares without freedom."""
    shown = list(values)
    nan = math.nan
    if no_rg:
        shown[_RG] = shown[_RG_ERR] = nan
    if no_i0:
        shown[_I0] = shown[_I0_ERR] = nan
    for index in (_GUINIER_CHI2, _POROD_CHI2):
        if shown[index] == -1.0:
            shown[index] = nan
    return shown


def _guinier_bounds(guinier_range):
    """(qmin, qmax) of the options record, 0 for a bound left to the search."""
    if guinier_range is None:
        return 0.0, 0.0
    try:
        low, high = guinier_range
    except (TypeError, ValueError):
        raise TypeError("guinier_range: a pair (qmin, qmax) is needed, not %r" % (guinier_range,)) from None
    bounds = []
    for name, value in (("qmin", low), ("qmax", high)):
        if value is None:
            bounds.append(0.0)
            continue
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError("guinier_range: %s must be a number or None, not %r" % (name, value))
        if not (math.isfinite(value) and value > 0):
            raise ValueError("guinier_range: %s must be finite and above 0, not %r" % (name, value))
        bounds.append(float(value))
    if bounds[0] and bounds[1] and bounds[0] >= bounds[1]:
        raise ValueError("guinier_range: qmin %g is not below qmax %g" % tuple(bounds))
    return bounds[0], bounds[1]


def _call(buffers, report, guinier, porod, qa, ia, ea, n, bounds=(0.0, 0.0), correction=True):
    """(48 results, raw report or None, status) of one library call."""
    analyse = _lib.KV_AnalyseCurve if report else None
    if analyse is None:
        if guinier == 0 or porod == 0:
            if not report:
                raise ValueError("porod_guinier: automatic windows come with the report; pass report=True")
            raise RuntimeError("porod_guinier: the automatic window needs KV_AnalyseCurve, which the "
                               "loaded library (%s) lacks; pass integer windows" % _lib.path)
        status = _lib.KV_ProcessPorodGuinier(0, porod, 0, guinier, qa, ia, ea, n, buffers.results_addr)
        return buffers.results[:], None, status
    buffers.options.guinierPoints = guinier
    buffers.options.porodPoints = porod
    buffers.options.guinierQMin, buffers.options.guinierQMax = bounds
    buffers.options.rawGuinierSlope = 0 if correction else 1
    status = analyse(qa, ia, ea, n, buffers.options_ref, buffers.results_addr, buffers.report_ref)
    return buffers.results[:], bytes(buffers.report), status


def _result_property(index, name):
    def get(self):
        return self._values[index]
    get.__name__ = name
    return property(get, doc="Result %d of the analysis: %s (float)." % (index, name))


class Analysis:
    """The results of one :func:`porod_guinier` analysis.

    Attributes
    ----------
    GuinierChi2, I0, I0Err, RG, RGErr, PorodChi2, Bg, BgErr, c4, c4Err, qMin, qMax, ..., RSphere, RSphereErr : float
        The 48 results (see ``RESULT_NAMES``); NaN where a failed stage did
        not reach them. RG and RGErr are NaN where there is no Rg (a failed
        Guinier fit, or a fitted Rg**2 <= 0: ``noRg`` says why and the
        flags hold ``"FIT_FAILED"``), I0 and I0Err after a failed Guinier
        fit, a chi-square without degrees of freedom. ``library_results``
        keeps the library's own numbers, its markers (-1) included.
    windows : (int, int)
        Guinier and Porod points used.
    qMinRg, qMaxRg : float
        First and last q of the Guinier window times Rg.
    flags : frozenset of str
        Quality flags (``"GUINIER_CURVED"``, ``"DATA_START_LATE"``, ...);
        ``flag_texts`` maps each to its explanation.
    shapeHint : str
        ``"unknown"``, ``"globular"`` or ``"elongated"``.
    report : dict
        Every field of the library's report.
    messages : tuple of (str, str)
        What the library said during the analysis, as (sentence, the
        library's own text) pairs.
    """

    __slots__ = ("_values", "_library_values", "_no_rg", "_raw_report", "_curve", "_requested",
                 "_report_cache", "_messages")

    @property
    def RGSlope(self):
        """Rg of the Guinier stage's straight line over the window, before the correction for the Guinier
        law's own bias (RG + rgBias where the report says RG is corrected; RG otherwise). NaN without an Rg."""
        rg = self._values[_RG]
        raw = self._raw_report
        if raw is None or math.isnan(rg):
            return rg
        report = _lib.KV_AnalysisReport.from_buffer_copy(raw)
        return rg + report.rgBias if report.guinierWhy & _CORRECTED else rg

    @property
    def noRg(self):
        """Why the analysis gives no Rg (a failed Guinier fit, Rg**2 <= 0), or "" when it gives one."""
        return self._no_rg

    @property
    def library_results(self):
        """The library's 48 results as it wrote them, its markers (-1) included (a tuple of float)."""
        return self._library_values

    @property
    def messages(self):
        """What the library said during the analysis: (sentence, library text) pairs, in order."""
        return tuple((_sentence(kind, text), text.strip()) for kind, text in self._messages)

    # ---- the report ----
    @property
    def report(self):
        try:
            return self._report_cache
        except AttributeError:
            pass
        if self._raw_report is None:
            rep = self._fixed_report()
        else:
            r = _lib.KV_AnalysisReport.from_buffer_copy(self._raw_report)
            rep = {"flags": r.flags, "shapeHint": r.shapeHint, "guinierCount": r.guinierCount,
                   "porodCount": r.porodCount, "qMinRg": r.qMinRg, "qMaxRg": r.qMaxRg,
                   "porodExponent": r.porodExponent, "rgSpread": r.rgSpread, "i0Spread": r.i0Spread,
                   "rgErr": r.rgErr, "i0Err": r.i0Err, "stageStatus": tuple(r.stageStatus),
                   "guinierFirst": r.guinierFirst, "guinierLast": r.guinierLast, "rgBias": r.rgBias,
                   "guinierWhy": r.guinierWhy}
        if self._no_rg:
            # Nothing of an Rg that is not there; the flag says so.
            rep.update(qMinRg=math.nan, qMaxRg=math.nan, rgErr=math.nan, rgSpread=math.nan,
                       flags=rep["flags"] | 0x0080)
            if math.isnan(self.I0):
                rep.update(i0Err=math.nan, i0Spread=math.nan)
        self._report_cache = rep
        return rep

    def _fixed_report(self):
        """What can be told without the library's report (fixed windows, older library)."""
        q, intensity, _ = self._curve
        guinier, porod = self._requested
        qnz = q[intensity != 0]
        kept = min(guinier, qnz.size)
        rg = self.RG
        q_min_rg = float(qnz[0]) * rg if kept else math.nan
        q_max_rg = float(qnz[kept - 1]) * rg if kept else math.nan
        return {"flags": 0, "shapeHint": 0, "guinierCount": kept, "porodCount": min(porod, q.size),
                "qMinRg": q_min_rg, "qMaxRg": q_max_rg, "porodExponent": math.nan, "rgSpread": math.nan,
                "i0Spread": math.nan, "rgErr": math.nan, "i0Err": math.nan, "stageStatus": None}

    @property
    def windows(self):
        rep = self.report
        return rep["guinierCount"], rep["porodCount"]

    @property
    def qMinRg(self):
        return self.report["qMinRg"]

    @property
    def qMaxRg(self):
        return self.report["qMaxRg"]

    @property
    def flags(self):
        bits = self.report["flags"]
        return frozenset(name for bit, name in _lib.KV_ANALYSIS_FLAGS if bits & bit)

    @property
    def flag_texts(self):
        """{flag: its sentence}; FIT_FAILED's says which fit failed, or that Rg is not significant."""
        texts = {name: _FLAG_TEXTS.get(name, "") for name in self.flags}
        if "FIT_FAILED" in texts:
            texts["FIT_FAILED"] = _fit_failed_text(self, "")
        return texts

    @property
    def shapeHint(self):
        return _lib.KV_SHAPE_NAMES.get(self.report["shapeHint"], "unknown")

    def as_dict(self):
        """The 48 results as a dict {name: float}, in the library's order."""
        return dict(zip(RESULT_NAMES, self._values))

    def json_record(self, length_unit="A"):
        """The analysis as ``tavrix-sas --json`` writes it (without the reader's ``read``): a dict.

        ``length_unit`` is the unit of the lengths, "A" or "nm" (q then in
        1/A or 1/nm). The layout: ``lengthUnit``, ``qUnit``, ``guinier``
        and ``porod`` (windows, errors, the free exponent or the limit it
        ran to), ``results`` as {name: {"value", "error"}} with None for a
        missing number, ``flagBits``, ``flags`` as sentences and
        ``messages``. Numbers are the float32 results in their shortest
        decimal form.
        """
        if length_unit not in ("A", "nm"):
            raise ValueError("json_record: length_unit is 'A' or 'nm', not %r" % (length_unit,))
        return _json_record(self, length_unit)

    def __repr__(self):
        return ("<Analysis Rg=%.4g+-%.3g I0=%.4g+-%.3g windows=%r flags=%s>"
                % (self.RG, self.RGErr, self.I0, self.I0Err, self.windows, sorted(self.flags)))

    # ---- plots ----
    def plot(self, ax=None):
        """Draw the Guinier plot (ln I against q**2) and the Porod plot (I q**4 against q).

        Parameters
        ----------
        ax : pair of matplotlib Axes, optional
            Where to draw; a new figure with two panels by default.

        Returns
        -------
        (Figure, (Axes, Axes))

        The curve drawn is the arrays given to :func:`porod_guinier` (kept,
        not copied). matplotlib is imported here only.
        """
        import matplotlib
        if ax is None:
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots(1, 2, figsize=(10, 4), layout="constrained")
        else:
            ax = tuple(ax)
            if len(ax) != 2:
                raise ValueError("plot: ax must be a pair of Axes (Guinier, Porod)")
            fig = ax[0].figure
        del matplotlib
        q, intensity, _ = (np.asarray(a, dtype=np.float64) for a in self._curve)
        guinier_ax, porod_ax = ax
        self._plot_guinier(guinier_ax, q, intensity)
        self._plot_porod(porod_ax, q, intensity)
        return fig, (guinier_ax, porod_ax)

    def _plot_guinier(self, axes, q, intensity):
        keep = intensity != 0
        qk, ik = q[keep], intensity[keep]
        window = self.windows[0]
        shown = max(3 * window, 20)
        positive = ik[:shown] > 0
        axes.plot(qk[:shown][positive] ** 2, np.log(ik[:shown][positive]), ".", color="0.5", label="data")
        if window and self.RG > 0 and self.I0 > 0:
            q2 = qk[:window] ** 2
            corrected = self.RGSlope != self.RG
            axes.plot(q2, np.log(self.I0) - self.RG ** 2 * q2 / 3, "-", color="C3",
                      label="Guinier fit, Rg = %.4g%s" % (self.RG, ", corrected for the law's bias" if corrected else ""))
            axes.axvspan(q2[0], q2[-1], color="C3", alpha=0.08)
        axes.set_xlabel("q$^2$")
        axes.set_ylabel("ln I")
        axes.set_title("Guinier plot")
        axes.legend(loc="best", fontsize="small")

    def _plot_porod(self, axes, q, intensity):
        axes.plot(q, intensity * q ** 4, ".", color="0.5", label="data")
        window = self.windows[1]
        if window and math.isfinite(self.Bg) and math.isfinite(self.c4):
            qw = q[-window:]
            axes.plot(qw, self.Bg * qw ** 4 + self.c4, "-", color="C0",
                      label="Porod fit, c4 = %.4g" % self.c4)
        axes.set_xlabel("q")
        axes.set_ylabel("I q$^4$")
        axes.set_title("Porod plot")
        axes.legend(loc="best", fontsize="small")


for _index, _name in enumerate(RESULT_NAMES):
    setattr(Analysis, _name, _result_property(_index, _name))
del _index, _name


# ---- the JSON layout of tavrix-sas --json ----
#
# One layout for the tool and the package: the same keys, the same flag
# sentences (the library's texts with the tool's additions), the same
# float32 numbers in their shortest decimal form.

_RADIUS_SIGNIFICANCE = 0.25          # RGErr above RG/4: Rg**2 within two errors of 0
_EXPONENT_LOW, _EXPONENT_HIGH, _EXPONENT_AT_LIMIT = 1.0, 8.0, 0.01
_GUINIER_LIMIT = 1.3


def _json_float(value):
    """A float32 result as the shortest double that prints as it (0.0055, not 0.00549999997); None for NaN."""
    if value is None or not math.isfinite(value):
        return None
    return float(str(np.float32(value)))


def _g4(value):
    return "%.4g" % value


def _exponent_limit(exponent):
    if not math.isfinite(exponent):
        return 0
    if exponent <= _EXPONENT_LOW + _EXPONENT_AT_LIMIT:
        return -1
    return 1 if exponent >= _EXPONENT_HIGH - _EXPONENT_AT_LIMIT else 0


def _rg_insignificant(a):
    return not a.noRg and not a._values[_RG_ERR] <= _RADIUS_SIGNIFICANCE * a._values[_RG]


def _fit_failed_text(a, unit):
    stages = a.report["stageStatus"] or (0, 0, 0)
    rg, rg_err = a._values[_RG], a._values[_RG_ERR]
    parts = []
    if stages[0]:
        parts.append("the Porod fit failed: the background, c4 and the integrals are not determined")
    if a.noRg:
        parts.append("no Rg: " + a.noRg)
    elif _rg_insignificant(a):
        unit = " " + unit if unit else ""
        parts.append("the Guinier fit's Rg is not significant: its error %s%s is above a quarter of Rg %s%s "
                     "(Rg^2 within two errors of 0), so Rg and what is built on it (VP, RSphere, the ratios) "
                     "are not determined" % (_g4(rg_err), unit, _g4(rg), unit))
    if stages[2]:
        parts.append("the structure parameters could not be computed from the fits")
    return "; ".join(parts) or "a fit failed: the results built on it are not determined"


def _flag_sentences(a, unit):
    """The flags as tavrix-sas words them, in bit order."""
    bits = a.report["flags"]
    exponent = a.report["porodExponent"]
    limit = _exponent_limit(exponent)
    texts = []
    for bit, name in _lib.KV_ANALYSIS_FLAGS:
        if not bits & bit:
            continue
        text = _FLAG_TEXTS.get(name, "")
        if name == "POROD_CHI2_FAR":
            text += " (PorodChi2 = %s)" % _g4(a._library_values[_POROD_CHI2])
        elif name == "GUINIER_CHI2_FAR":
            text += " (GuinierChi2 = %s)" % _g4(a._library_values[_GUINIER_CHI2])
        elif name == "TAIL_SLOWER":
            text += " (exponent %s)" % (_g4(exponent) if limit == 0 else "<= 1, at the fit's limit")
        elif name == "FIT_FAILED":
            text = _fit_failed_text(a, unit)
        texts.append(text)
    if limit and not bits & 0x0008:
        texts.append("the free Porod exponent ran to the fit's limit of %s%s, and q^-4 does not fit significantly "
                     "worse there: the tail's power is not determined"
                     % (("1", " (a tail that hardly falls: background, or no decay in the window)") if limit < 0
                        else ("8", " (a tail that falls steeply: no Porod law in the window)")))
    fixed = a._requested[0] != 0
    if fixed and not a.noRg and a.qMaxRg > _GUINIER_LIMIT:
        texts.append("qmax*Rg = %s is above 1.3: the Guinier law biases Rg there" % _g4(a.qMaxRg))
    return texts


def _window_reasons(why):
    if _lib.KV_AnalysisWindowText is None:
        return []
    return [(_lib.KV_AnalysisWindowText(bit) or b"").decode("utf-8", "replace")
            for bit, _ in _lib.KV_WINDOW_REASONS if why & bit]


def _message_sentences(a):
    counts = {}
    for kind, text in a._messages:
        sentence = _sentence(kind, text)
        counts[sentence] = counts.get(sentence, 0) + 1
    failed = any(a.report["stageStatus"] or ())
    out = []
    for sentence, n in counts.items():
        text = sentence if n == 1 else "%s (%d times)" % (sentence, n)
        out.append(text if failed else "while trying windows, %s; the chosen windows' fits succeeded" % text)
    return out


def _json_record(a, length_unit):
    unit = "\u00c5" if length_unit == "A" else "nm"
    rep = a.report
    values = a._values
    number = _json_float
    guinier = {"points": rep["guinierCount"], "auto": a._requested[0] == 0, "qminRg": number(rep["qMinRg"]),
               "qmaxRg": number(rep["qMaxRg"]), "shape": a.shapeHint, "first": rep.get("guinierFirst", -1),
               "last": rep.get("guinierLast", -1), "why": _window_reasons(rep.get("guinierWhy", 0)),
               "rgBias": number(math.nan if a.noRg else rep.get("rgBias", math.nan)),
               "corrected": bool(not a.noRg and rep.get("guinierWhy", 0) & _CORRECTED),
               "rgSlope": number(math.nan if a.noRg else a.RGSlope),
               "rgErr": number(rep["rgErr"]), "rgErrPropagated": number(values[_RG_ERR]),
               "rgSpread": number(rep["rgSpread"]), "i0Err": number(rep["i0Err"]),
               "i0ErrPropagated": number(values[_I0_ERR]), "i0Spread": number(rep["i0Spread"])}
    if a.noRg:
        guinier["noRg"] = a.noRg
    limit = _exponent_limit(rep["porodExponent"])
    porod = {"points": rep["porodCount"], "auto": a._requested[1] == 0,
             "exponent": number(rep["porodExponent"]) if limit == 0 else None,
             "exponentAtLimit": None if limit == 0 else ("<= 1" if limit < 0 else ">= 8"),
             "unreliable": bool(rep["flags"] & 0x0004)}
    results = {}
    names = RESULT_NAMES
    for i, name in enumerate(names):
        if name.endswith("Err") and i > 0 and names[i - 1] + "Err" == name:
            continue
        entry = {"value": number(values[i])}
        if i + 1 < len(names) and names[i + 1] == name + "Err":
            entry["error"] = number(values[i + 1]) if entry["value"] is not None else None
        results[name] = entry
    return {"lengthUnit": length_unit, "qUnit": "1/" + length_unit, "guinier": guinier, "porod": porod,
            "results": results, "flagBits": rep["flags"], "flags": _flag_sentences(a, unit),
            "messages": _message_sentences(a)}
