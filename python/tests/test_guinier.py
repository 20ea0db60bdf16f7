"""The Guinier window on real curves: the answers of two independent automatic
Guinier programs as a regression table, the rules where they disagree, and
the expert's own range."""

import contextlib
import io
import math
import os
import warnings

import numpy as np
import pytest

import tavrix
import tavrix._lib as lib
from support import sphere_curve

pytestmark = pytest.mark.skipif(lib.KV_AnalyseCurve is None, reason="the library has no KV_AnalyseCurve")

DATA = "/usr/lib/python3/dist-packages/sas/sasview/test/1d_data"
NO_WINDOW, FIT_FAILED = 0x0400, 0x0080

# Rg of two automatic Guinier programs run on the same (q, I, sigma) as
# sasview's loader reads them (these files' q are in 1/A, Rg in A), on
# the curves where they agree within 5 %: the analysis must be within 5 % of
# their mean. (file, data set, first program, second program)
AGREED = [
    ("10000A_sphere_dsm.xml", 0, 7961.13, 7778.97),
    ("100nmPinholeSphere.txt", 0, 395.64, 394.53),
    ("100nmSpheresNodQ.txt", 0, 395.70, 395.07),
    ("1umSlitSmearSphere.ABS", 0, 4080.21, 4077.58),
    ("AOT_Microemulsion-Core_Contrast.xml", 0, 19.18, 18.27),
    ("AOT_Microemulsion-Drop_Contrast.xml", 0, 21.79, 22.59),
    ("AOT_Microemulsion-Shell_Contrast.xml", 0, 28.13, 27.92),
    ("ISIS_Polymer_Blend_RT2.xml", 0, 51.81, 51.81),
    ("PolySpheres.txt", 0, 58.80, 58.81),
    ("apoferritin.txt", 0, 76.33, 73.87),
    ("latex_smeared.xml", 1, 1917.51, 1924.12),
]

# Curves where the two programs disagree or one fails (None): the analysis
# gives a result inside the Guinier rules or refuses with its flags.
DISPUTED = [
    ("ISIS_83404.TXT", 0, 24.26, 25.51),
    ("ISIS_98929.TXT", 0, None, 6.75),
    ("Anton-Paar.pdh", 0, None, 18.57),
    ("10wtAOT_Reline_120_reduced.pdh", 0, None, 12.26),
    ("AUSANS_run3_2_no_buffer.ABS", 0, None, 19.59),
    ("AUSANS_run4_1_with_buffer.ABS", 0, 20.32, 22.10),
    ("33837rear_1D_1.75_16.5_CanSAS1D.xml", 0, None, 95.89),
    ("APS_DND-CAT.TXT", 0, None, 416.15),
    ("FK403_0006_Nika.hdf", 0, None, 3.12),
    ("Ludox_silica.xml", 0, None, 46.44),
    ("P123_D2O_10_percent.xml", 0, None, 33.91),
    ("P123_D2O_40_percent.xml", 0, None, 13.14),
    ("conalbumin.txt", 0, 30.25, 33.67),
    ("hSDS_D2O_0p5_percent.xml", 0, 16.76, 14.63),
    ("hSDS_D2O_2p0_percent_0p2M_NaCl.xml", 0, 16.19, 13.63),
]


def load(name, index):
    """(q, I, sigma) of one data set as the library's reader gives them (q in
    1/A, the rows it cannot weigh skipped), or sasview's loader where the
    package lacks the reader."""
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        pytest.skip("%s is not installed" % path)
    if getattr(tavrix, "read_curve", None) is not None and getattr(lib, "KV_ReadCurve", None) is not None:
        q, i, e = tavrix.read_curve(path, dataset=index)
        return q, i, e
    loader = pytest.importorskip("sas.sascalc.dataloader.loader")
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        data = loader.Loader().load(path)[index]
    q, i, e = (np.asarray(v, dtype=np.float64) for v in (data.x, data.y, data.dy))
    keep = np.isfinite(q) & np.isfinite(i) & np.isfinite(e) & (q > 0) & (e > 0)
    return q[keep], i[keep], e[keep]


def analyse(name, index):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tavrix.porod_guinier(*load(name, index))


def quadratic_radius(q, intensity, error, first, last):
    """Rg of a weighted quadratic in q**2 fitted to ln I over points first .. last, in double precision."""
    u = np.asarray(q[first:last + 1], dtype=np.float64) ** 2
    i = np.asarray(intensity[first:last + 1], dtype=np.float64)
    w = i / np.asarray(error[first:last + 1], dtype=np.float64)
    design = np.c_[np.ones_like(u), u, u * u] * w[:, None]
    coefficients = np.linalg.lstsq(design, np.log(i) * w, rcond=None)[0]
    return math.sqrt(-3 * coefficients[1])


@pytest.mark.parametrize("name,index,first,second", AGREED, ids=[a[0] for a in AGREED])
def test_agreed_radius_within_five_percent(name, index, first, second):
    result = analyse(name, index)
    report = result.report
    mean = 0.5 * (first + second)
    # Both programs fit straight lines: the line's own Rg is their quantity.
    assert abs(result.RGSlope / mean - 1) <= 0.05, (result.RGSlope, mean, report)
    if "GUINIER_CURVED" in result.flags:
        # A plot curved beyond its noise: the straight lines carry the law's
        # bias, and the reported Rg is the line's moved towards the
        # quadratic's over the same points.
        quadratic = quadratic_radius(*load(name, index), report["guinierFirst"], report["guinierLast"])
        low, high = sorted((result.RGSlope, quadratic))
        assert low <= result.RG <= high, (result.RG, result.RGSlope, quadratic)
    else:
        assert abs(result.RG / mean - 1) <= 0.05, (result.RG, mean, report)
    assert result.qMaxRg <= 1.3
    assert report["guinierCount"] >= 8


@pytest.mark.parametrize("name,index,first,second", DISPUTED, ids=[d[0] for d in DISPUTED])
def test_disputed_curve_within_the_rules_or_refused(name, index, first, second):
    result = analyse(name, index)
    report = result.report
    if math.isnan(result.RG):
        assert report["flags"] & FIT_FAILED
        assert math.isnan(report["rgErr"])
        return
    assert result.RG > 0
    assert result.qMaxRg <= 1.3
    assert report["guinierCount"] >= 8
    assert report["rgErr"] > 0
    assert report["guinierLast"] - report["guinierFirst"] + 1 >= report["guinierCount"]


@pytest.mark.parametrize("name,first,why,flag", [
    # The first points rise with q, in the beamstop's shadow.
    ("AUSANS_run3_2_no_buffer.ABS", 4, 0x04, None),
    # An upturn of aggregates, two to three times the Guinier line at the first point.
    ("ISIS_83404.TXT", 4, 0x08, "AGGREGATION"),
])
def test_spoilt_first_points_of_real_curves_are_skipped(name, first, why, flag):
    result = analyse(name, 0)
    report = result.report
    assert report["guinierFirst"] >= first
    assert report["guinierWhy"] & why
    assert flag is None or flag in result.flags
    assert result.qMaxRg <= 1.3


def test_guinier_range_takes_the_points_between_the_bounds():
    (q, intensity, error), _ = sphere_curve()
    lo, hi = float(q[10]), float(q[40])
    result = tavrix.porod_guinier(q, intensity, error, guinier_range=(lo, hi))
    report = result.report
    assert (report["guinierFirst"], report["guinierLast"], report["guinierCount"]) == (10, 40, 31)
    # Only the lower bound: the end is searched from there, within qmax Rg 1.3.
    result = tavrix.porod_guinier(q, intensity, error, guinier_range=(lo, None))
    assert result.report["guinierFirst"] == 10
    assert result.qMaxRg <= 1.3
    for bad, kind in [((hi, lo), ValueError), ((0.0, hi), ValueError), ((lo, math.nan), ValueError),
                      (lo, TypeError), (("a", hi), TypeError)]:
        with pytest.raises(kind):
            tavrix.porod_guinier(q, intensity, error, guinier_range=bad)
    with pytest.raises(ValueError):
        tavrix.porod_guinier(q, intensity, error, guinier_points=20, porod_points=100, report=False,
                             guinier_range=(lo, hi))


def test_radius_is_the_line_corrected_for_the_laws_bias():
    (q, intensity, error), exact = sphere_curve(relative_error=0.003)
    corrected = tavrix.porod_guinier(q, intensity, error)
    # The spheres' line over qmax Rg 1.3 is 1.5 % high; corrected, the Rg is the exact one.
    assert corrected.RGSlope / exact - 1 > 0.01
    assert abs(corrected.RG / exact - 1) < 0.003
    assert corrected.RGSlope == pytest.approx(corrected.RG + corrected.report["rgBias"], rel=1e-6)
    record = corrected.json_record()["guinier"]
    assert record["corrected"] is True and record["rgSlope"] == pytest.approx(corrected.RGSlope, rel=1e-6)
    # Turned off: the line's own Rg, the window shrunk where the bias outweighs the noise.
    raw = tavrix.porod_guinier(q, intensity, error, guinier_correction=False)
    assert raw.RGSlope == raw.RG and raw.json_record()["guinier"]["corrected"] is False
    assert not raw.report["guinierWhy"] & 0x80 and corrected.report["guinierWhy"] & 0x80
    assert raw.windows[0] <= corrected.windows[0]
