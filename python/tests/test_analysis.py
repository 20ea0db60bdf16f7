"""The analysis: the library's own entry point, exact sphere values, tavrix-sas, plots, threads."""

import concurrent.futures
import ctypes
import json
import math
import subprocess
import warnings

import numpy as np
import pytest

import tavrix
import tavrix._lib as lib
from tavrix.analysis import RESULT_NAMES
from support import sphere_curve, tool, write_curve

needs_auto = pytest.mark.skipif(lib.KV_AnalyseCurve is None, reason="the library has no KV_AnalyseCurve")


@pytest.fixture(scope="module")
def spheres():
    return sphere_curve()


def same(a, b):
    """Equal as floats, NaN equal to NaN."""
    return a == b or (math.isnan(a) and math.isnan(b))


def direct(q, intensity, error, guinier, porod):
    out = (ctypes.c_float * 48)()
    lib.KV_ProcessPorodGuinier(0, porod, 0, guinier, q.ctypes.data, intensity.ctypes.data, error.ctypes.data,
                               q.size, ctypes.addressof(out))
    return list(out)


@pytest.mark.parametrize("guinier,porod", [(20, 100), (5, 300), (1, 1), (2000, 2000)])
def test_fixed_windows_equal_the_entry_point(spheres, guinier, porod):
    (q, intensity, error), _ = spheres
    result = tavrix.porod_guinier(q, intensity, error, guinier_points=guinier, porod_points=porod,
                                  guinier_correction=False)
    expected = direct(q, intensity, error, guinier, porod)
    plain = tavrix.porod_guinier(q, intensity, error, guinier, porod, report=False)
    for analysis in (result, plain):
        assert all(same(a, b) for a, b in zip(analysis.library_results, expected))
        # The results shown are the library's where it gave a number, NaN for its markers.
        values = [getattr(analysis, name) for name in RESULT_NAMES]
        assert list(analysis.as_dict().values()) == values or all(map(same, analysis.as_dict().values(), values))
        assert all(same(a, b) or math.isnan(a) for a, b in zip(values, expected))
        assert math.isnan(analysis.RG) == bool(analysis.noRg)
    assert plain.windows[0] == result.windows[0] and plain.flags <= {"FIT_FAILED"}
    assert list(result.as_dict()) == list(RESULT_NAMES)


def test_float64_and_list_inputs_are_converted(spheres):
    (q, intensity, error), _ = spheres
    a = tavrix.porod_guinier(q, intensity, error, 20, 100)
    b = tavrix.porod_guinier(q.astype(np.float64), list(intensity), error[::-1][::-1].copy(), 20, 100)
    assert all(same(x, y) for x, y in zip(a.as_dict().values(), b.as_dict().values()))


def test_fixed_window_radius_of_spheres(spheres):
    (q, intensity, error), rg = spheres
    window = int(np.searchsorted(q, 1.0 / rg))  # qmax Rg about 1
    result = tavrix.porod_guinier(q, intensity, error, window, 100)
    assert result.RG == pytest.approx(rg, rel=0.01)
    assert result.I0 == pytest.approx(1000.0, rel=0.01)
    assert result.windows[0] == window
    assert result.qMaxRg == pytest.approx(float(q[window - 1]) * result.RG, rel=1e-6)


@needs_auto
def test_auto_radius_of_spheres(spheres):
    (q, intensity, error), rg = spheres
    result = tavrix.porod_guinier(q, intensity, error)
    assert result.RG == pytest.approx(rg, rel=0.02)
    assert result.I0 == pytest.approx(1000.0, rel=0.02)
    assert result.qMaxRg <= 1.3 + 1e-3
    assert "FIT_FAILED" not in result.flags
    assert result.shapeHint in ("globular", "unknown", "elongated")
    assert set(result.flag_texts) == result.flags
    assert all(isinstance(t, str) and t for t in result.flag_texts.values())


@needs_auto
@pytest.mark.parametrize("porod", [100, "auto", None])
def test_auto_equals_tavrix_sas(tmp_path, spheres, porod):
    # None: each side's default, which is one and the same automatic window.
    (q, intensity, error), _ = spheres
    noisy = intensity + np.random.default_rng(1).normal(0, 1, q.size).astype(np.float32) * error
    path = write_curve(tmp_path / "curve.dat", q, noisy, error)
    args = [tool("tavrix-sas"), path, "--guinier", "auto", "--json"]
    if porod is not None:
        args += ["--porod", str(porod)]
    run = subprocess.run(args, capture_output=True, text=True, check=False)
    if porod == "auto" and run.returncode != 0:
        pytest.skip("tavrix-sas takes no automatic Porod window")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    options = {} if porod is None else {"porod_points": porod}
    result = tavrix.porod_guinier(*tavrix.read_curve(path), guinier_points="auto", **options)
    assert result.windows == (report["guinier"]["points"], report["porod"]["points"])
    assert tavrix.porod_guinier_many([tavrix.read_curve(path)], jobs=1, **options)[0].windows == result.windows
    values = result.as_dict()
    for name, entry in report["results"].items():
        for key, field in (("value", name), ("error", name + "Err")):
            if key in entry:
                expected = entry[key]
                got = values[field]
                if expected is None:
                    assert not math.isfinite(got), field
                else:
                    assert got == np.float32(expected), field


@pytest.mark.skipif(lib.KV_AnalyseCurve is not None, reason="the library has KV_AnalyseCurve")
def test_auto_needs_the_automatic_entry_point(spheres):
    (q, intensity, error), _ = spheres
    with pytest.raises(RuntimeError, match="KV_AnalyseCurve"):
        tavrix.porod_guinier(q, intensity, error)
    with pytest.raises(RuntimeError, match="KV_AnalyseCurve"):
        tavrix.porod_guinier(q, intensity, error, 20, "auto")


def test_degenerate_curves_give_results_not_crashes():
    one = np.ones(1, np.float32)
    with pytest.warns(tavrix.AnalysisWarning, match="Porod fit of the high-q window failed"):
        result = tavrix.porod_guinier(one, one, one, 1, 1)
    assert len(result.as_dict()) == 48
    zeros = np.zeros(50, np.float32)
    q = np.linspace(0.01, 0.5, 50).astype(np.float32)
    with pytest.warns(tavrix.AnalysisWarning, match="Guinier fit of the low-q window failed"):
        result = tavrix.porod_guinier(q, zeros, np.ones(50, np.float32), 10, 20)
    assert result.RG == -1 or math.isnan(result.RG)


def test_library_messages_become_warnings_of_their_own_curve(capfd, spheres):
    (q, intensity, error), _ = spheres
    q_same = np.full(30, 0.1, np.float32)     # one q value: the Guinier fit cannot be solved
    failing = (q_same, np.linspace(1, 2, 30).astype(np.float32), np.ones(30, np.float32))
    with pytest.warns(tavrix.AnalysisWarning, match="Guinier fit of the low-q window failed") as caught:
        plain = tavrix.porod_guinier(*failing, 10, 10, report=False)
    assert len(caught) == 1 and "singular" in str(caught[0].message)
    assert [text for _, text in plain.messages] == ["GAUSSJ: Singular Matrix-2", "error -1 ExtraGuinier"]
    # Good and failing curves together on threads: each failing curve's warning names it, and
    # carries only its own messages.
    curves = [(q, intensity, error), failing] * 8
    with pytest.warns(tavrix.AnalysisWarning) as caught:
        results = tavrix.porod_guinier_many(curves, jobs=8, guinier_points=10, porod_points=10, report=False)
    assert sorted(str(w.message).split(":")[1] for w in caught) == sorted(" curve %d" % k for k in range(1, 16, 2))
    assert all(r.messages == (plain.messages if k % 2 else ()) for k, r in enumerate(results))
    assert capfd.readouterr().out == ""
    # A host's own messages through the callback still reach the one it had before.
    installed = lib.MessageCallback(ctypes.c_void_p.in_dll(lib.lib, "_sFuncCB").value)
    installed(None, 1, 0, ctypes.cast(ctypes.c_char_p(b"host text"), ctypes.c_void_p))
    ctypes.CDLL(None).fflush(None)
    assert capfd.readouterr().out == "libKorvex:host text\n"


@pytest.mark.parametrize("report", [True, False])
def test_no_rg_where_the_fit_failed_or_rg2_is_not_positive(report):
    q = np.linspace(0.01, 0.5, 50).astype(np.float32)
    rising = (q, np.linspace(1, 100, 50).astype(np.float32), np.linspace(0.01, 1, 50).astype(np.float32))
    failing = (np.full(30, 0.1, np.float32), np.linspace(1, 2, 30).astype(np.float32), np.ones(30, np.float32))
    for curve, no_i0 in ((rising, False), (failing, True)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tavrix.AnalysisWarning)
            a = tavrix.porod_guinier(*curve, 10, 10, report=report)
        # The library's numbers: -1, or the root of |Rg**2| (a positive Rg that once was shown), or NaN.
        assert a.library_results[3] == -1 or a.library_results[3] > 0 or math.isnan(a.library_results[3])
        assert math.isnan(a.RG) and math.isnan(a.RGErr) and a.noRg
        assert "FIT_FAILED" in a.flags
        assert math.isnan(a.qMinRg) and math.isnan(a.report["rgErr"])
        assert math.isnan(a.I0) == no_i0 and math.isnan(a.as_dict()["I0"]) == no_i0
        assert -1.0 not in a.as_dict().values()
        assert "Rg=nan" in repr(a)


@needs_auto
def test_a_curve_too_short_for_its_windows_has_no_rg_as_the_tool_refuses_it(tmp_path, spheres):
    """Once Rg and I0 came from a window the curve does not have, where tavrix-sas refuses the curve."""
    (q, intensity, error), _ = spheres
    short = tuple(a[5:15:1].astype(np.float32) for a in (q, intensity, error))
    path = write_curve(tmp_path / "short.dat", *short)
    run = subprocess.run([tool("tavrix-sas"), path], capture_output=True, text=True)
    assert run.returncode == 1 and "too few points" in run.stderr
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavrix.AnalysisWarning)
        a = tavrix.porod_guinier(*short)
    assert "TOO_FEW_POINTS" in a.flags
    assert math.isnan(a.RG) and math.isnan(a.I0) and math.isnan(a.qMaxRg)
    assert a.noRg.startswith("10 points, 10 of non-zero intensity: too few points")


def test_tool_says_what_the_fits_do_not_determine(tmp_path):
    """Once the headline gave Rg under a flag that no radius was determined, an exponent stuck at
    the search's limit was printed as measured, and JSON widened 0.0055 to 0.00549999997."""
    (q, intensity, _), _ = sphere_curve(q_first=0.0055)
    noisy = intensity * (1 + 0.6 * np.random.default_rng(1).standard_normal(q.size))
    path = write_curve(tmp_path / "noisy.dat", q, noisy, 0.6 * intensity)
    table = subprocess.run([tool("tavrix-sas"), path], capture_output=True, text=True).stdout
    headline = next(line for line in table.splitlines() if line.startswith("Rg "))
    assert "Rg not significant" in headline
    assert "the Guinier fit's Rg is not significant: its error" in table
    assert "a fit failed or gave no real radius" not in table
    assert "free exponent <= 1 (at the fit's limit)" in table and "1.001" not in table
    assert "ran to the fit's limit of 1" in table or "(exponent <= 1, at the fit's limit)" in table
    line = subprocess.run([tool("tavrix-sas"), path, "--json"], capture_output=True, text=True).stdout
    assert '"qMin": {"value": 0.0055}' in line
    record = json.loads(line)
    assert record["porod"]["exponent"] is None and record["porod"]["exponentAtLimit"] == "<= 1"
    # The package words it as the tool does.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavrix.AnalysisWarning)
        a = tavrix.porod_guinier(*tavrix.read_curve(path)[:3])
    assert a.json_record()["flags"] == record["flags"]
    assert a.flag_texts["FIT_FAILED"].startswith("the Guinier fit's Rg is not significant")


def test_q_order_is_one_rule_for_the_reader_and_the_analysis(tmp_path, spheres):
    (q, intensity, error), _ = spheres
    swapped = q.copy()
    swapped[[10, 11]] = swapped[[11, 10]]
    with pytest.raises(ValueError, match="q decreases at point 11"):
        tavrix.porod_guinier(swapped, intensity, error)
    with pytest.raises(ValueError, match="q decreases"):
        tavrix.porod_guinier_many([(q[::-1], intensity[::-1], error[::-1])], jobs=1)
    with pytest.raises(ValueError):
        tavrix.read_curve(write_curve(tmp_path / "swapped.dat", swapped, intensity, error))
    # A repeated q (merged measurements) passes both.
    repeated = q.copy()
    repeated[11] = repeated[10]
    path = write_curve(tmp_path / "repeated.dat", repeated, intensity, error)
    read = tavrix.read_curve(path)
    assert read[0].size == q.size
    assert math.isfinite(tavrix.porod_guinier(repeated, intensity, error).RG)


def test_plot_is_drawn_to_a_file(tmp_path, spheres):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    (q, intensity, error), _ = spheres
    result = tavrix.porod_guinier(q, intensity, error, 25, 100)
    fig, (guinier, porod) = result.plot()
    assert guinier.get_xlabel() == "q$^2$" and porod.get_ylabel() == "I q$^4$"
    assert len(guinier.lines) == 2 and len(porod.lines) == 2  # data and fit in each
    fig.savefig(tmp_path / "analysis.png")
    assert (tmp_path / "analysis.png").stat().st_size > 5000
    fig2, axes = plt.subplots(2, 1)
    assert result.plot(ax=axes)[0] is fig2
    plt.close("all")


def test_analyses_from_threads_equal_serial(spheres):
    (q, intensity, error), _ = spheres
    rng = np.random.default_rng(4)
    curves = [intensity + rng.normal(0, 1, q.size).astype(np.float32) * error for _ in range(16)]
    serial = [tavrix.porod_guinier(q, c, error, 20 + k, 100).as_dict() for k, c in enumerate(curves)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda kc: tavrix.porod_guinier(q, kc[1], error, 20 + kc[0], 100).as_dict(),
                                 enumerate(curves)))
    for s, p in zip(serial, parallel):
        assert all(same(s[n], p[n]) for n in RESULT_NAMES)


