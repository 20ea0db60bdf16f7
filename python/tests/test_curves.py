"""tavrix.read_curve: every format against sasview's loader on the real curves
Debian ships, and the library reader's refusals as Python exceptions."""

import json
import logging
import os
import subprocess
import warnings

import numpy as np
import pytest

import tavrix
from support import sphere_curve, tool

DATA = "/usr/lib/python3/dist-packages/sas/sasview/test/1d_data"

# (file, format, q unit the file states or None, dataset count)
REAL_CURVES = [
    ("10000A_sphere_dsm.xml", "cansas-xml", "1/A", 1),
    ("100nmPinholeSphere.txt", "text", None, 1),
    ("100nmSpheresNodQ.txt", "text", None, 1),
    ("10wtAOT_Reline_120_reduced.pdh", "pdh", "1/nm", 1),
    ("1umSlitSmearSphere.ABS", "text", None, 1),
    ("33837rear_1D_1.75_16.5_CanSAS1D.xml", "cansas-xml", "1/A", 1),
    ("33837rear_1D_1.75_16.5_NXcanSAS.h5", "nxcansas", "1/A", 1),
    ("33837rear_1D_1.75_16.5_NXcanSAS_v3.h5", "nxcansas", "1/A", 1),
    ("AOT_Microemulsion-Core_Contrast.xml", "cansas-xml", "1/A", 1),
    ("AOT_Microemulsion-Drop_Contrast.xml", "cansas-xml", "1/A", 1),
    ("APS_DND-CAT.TXT", "text", None, 1),
    ("AUSANS_run3_2_no_buffer.ABS", "text", None, 1),
    ("AUSANS_run4_1_with_buffer.ABS", "text", None, 1),
    ("Anton-Paar.pdh", "pdh", "1/nm", 1),
    ("FK403_0006_Nika.hdf", "nxcansas", "1/A", 1),
    ("ISIS_83404.TXT", "text", None, 1),
    ("ISIS_98929.TXT", "text", None, 1),
    ("ISIS_Polymer_Blend_TK49.xml", "cansas-xml", "1/A", 1),
    ("Lew_Sa3_DSM_QinA.h5", "nxcansas", "1/A", 1),
    ("Ludox_silica.xml", "cansas-xml", "1/A", 1),
    ("P123_D2O_10_percent.xml", "cansas-xml", "1/A", 1),
    ("PolySpheres.txt", "text", None, 1),
    ("VTMA.h5", "nxcansas", "1/A", 240),
    ("apoferritin.txt", "text", None, 1),
    ("beam profile.DAT", "pdh", None, 1),
    ("circular_test.txt", "text", None, 1),
    ("cyl_400_20.txt", "text", None, 1),
    ("cyl_testdata.txt", "text", None, 1),
    ("hSDS_D2O_2p0_percent.xml", "cansas-xml", "1/A", 1),
    ("latex_smeared.xml", "cansas-xml", "1/A", 2),
    ("rpa_igor.txt", "text", None, 1),
    ("saxess_example.pdh", "pdh", "1/nm", 1),
    ("sphere_80.txt", "text", None, 1),
]


def sasview_curve(path, index=0):
    """sasview's reading (q in 1/A), with the rows our rules skip dropped."""
    loader = pytest.importorskip("sas.sascalc.dataloader.loader")
    logging.disable(logging.CRITICAL)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            data = loader.Loader().load(path)[index]
    finally:
        logging.disable(logging.NOTSET)
    q, i = np.asarray(data.x, float), np.asarray(data.y, float)
    dy = np.asarray(data.dy, float) if data.dy is not None and len(data.dy) else np.zeros_like(q)
    return q, i, dy


def kept_rows(q, i, dy, with_sigma):
    f = np.float32
    keep = np.isfinite(f(q)) & np.isfinite(f(i)) & np.isfinite(f(dy)) & (f(q) > 0)
    if with_sigma:
        keep &= f(dy) > 0
    return q[keep], i[keep], dy[keep]


@pytest.mark.parametrize("name,fmt,unit,sets", REAL_CURVES, ids=[c[0] for c in REAL_CURVES])
def test_real_curves_as_sasview_reads_them(name, fmt, unit, sets):
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        pytest.skip("sasview's test data is not installed")
    if fmt == "nxcansas":
        pytest.importorskip("h5py")
    curve = tavrix.read_curve(path)
    q_sv, i_sv, dy_sv = kept_rows(*sasview_curve(path), with_sigma=not curve.sigma_estimated)
    assert curve.report["format"] == fmt
    assert curve.report["dataset_count"] == sets
    assert curve.q_unit_from_file == (unit is not None)
    assert curve.file_q_unit == (unit or "1/A") and curve.q_unit == "1/A"
    q, i, s = curve
    assert q.dtype == np.float32 and len(q) == len(q_sv) > 0
    np.testing.assert_array_equal(q, np.float32(q_sv))
    np.testing.assert_array_equal(i, np.float32(i_sv))
    if curve.sigma_estimated:
        assert np.all(s > 0)
    else:
        np.testing.assert_array_equal(s, np.float32(dy_sv))


@pytest.mark.parametrize("name,index", [("latex_smeared.xml", 1), ("VTMA.h5", 7)])
def test_later_data_sets_as_sasview_reads_them(name, index):
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        pytest.skip("sasview's test data is not installed")
    if name.endswith(".h5"):
        pytest.importorskip("h5py")
    curve = tavrix.read_curve(path, dataset=index)
    q_sv, i_sv, dy_sv = kept_rows(*sasview_curve(path, index), with_sigma=True)
    assert curve.report["dataset_index"] == index
    np.testing.assert_array_equal(curve.q, np.float32(q_sv))
    np.testing.assert_array_equal(curve.intensity, np.float32(i_sv))
    np.testing.assert_array_equal(curve.sigma, np.float32(dy_sv))
    by_name = tavrix.read_curve(path, dataset=curve.report["dataset_name"])
    np.testing.assert_array_equal(by_name.q, curve.q)


def test_text_curve_report_and_units(tmp_path):
    path = tmp_path / "c.dat"
    path.write_text("made-up instrument KX-1\nq;I\n0;5\n0.1;100\n0.2;90\n0.3;80\n0.4;75\nend\n")
    curve = tavrix.read_curve(path, q_unit="nm")
    q, i, s = curve
    np.testing.assert_allclose(q, [0.1, 0.2, 0.3, 0.4], rtol=1e-7)   # in the unit asked for
    assert curve.sigma_estimated and np.all(s > 0)
    assert (curve.q_unit, curve.file_q_unit, curve.q_unit_from_file) == ("1/nm", "1/nm", False)
    r = curve.report
    assert (r["header_lines"], r["footer_lines"], r["skipped_q"], r["first_line"]) == (2, 1, 1, 4)


@pytest.mark.parametrize("text,error", [
    ("0.1 1 1\n0.2 1 1\n0.15 1 1\n", ":3: the rows are not sorted by q"),
    ("title only\n", ":1: no data points"),
    ("<?xml version='1.0'?>\n<SASroot><SASentry><SASdata>\n<Idata><Q>0.1</Q><I>x</I></Idata>", ":3: damaged XML"),
])
def test_refusals_carry_the_line(tmp_path, text, error):
    path = tmp_path / "bad.dat"
    path.write_text(text)
    with pytest.raises(ValueError, match=error):
        tavrix.read_curve(path)


def test_argument_errors(tmp_path):
    path = tmp_path / "c.dat"
    path.write_text("0.1 1 1\n0.2 1 1\n")
    with pytest.raises(ValueError, match="q_unit"):
        tavrix.read_curve(path, q_unit="furlong")
    with pytest.raises(TypeError):
        tavrix.read_curve(path, dataset=1.5)
    with pytest.raises(ValueError, match="no data set"):
        tavrix.read_curve(path, dataset=1)
    with pytest.raises(OSError):
        tavrix.read_curve(tmp_path / "missing.dat")


def _nxcansas(path, q, i, idev=None, unit="1/nm"):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as f:
        entry = f.create_group("sasentry01")
        entry.attrs["NX_class"] = "SASentry"
        data = entry.create_group("sasdata01")
        data.attrs.update({"NX_class": "SASdata", "signal": "I", "I_axes": "Q"})
        data.create_dataset("Q", data=q).attrs["units"] = unit
        data.create_dataset("I", data=i)
        if idev is not None:
            data.create_dataset("Idev", data=idev)
            data["I"].attrs["uncertainties"] = "Idev"


def test_nxcansas_units_missing_sigma_and_refusals(tmp_path):
    path = tmp_path / "made-up.h5"
    _nxcansas(path, [0.0, 0.1, 0.2, 0.3], [5.0, 4.0, 3.0, 2.5])
    curve = tavrix.read_curve(path)
    np.testing.assert_array_equal(curve.q, np.float32([0.01, 0.02, 0.03]))
    assert curve.sigma_estimated and curve.file_q_unit == "1/nm" and curve.q_unit_from_file
    assert curve.report["skipped_q"] == 1 and curve.report["dataset_name"] == "sasentry01/sasdata01"
    _nxcansas(path, [0.1, 0.2, 0.15], [1.0, 1.0, 1.0], [0.1, 0.1, 0.1], unit="1/A")
    with pytest.raises(ValueError, match=r"\(data set sasentry01/sasdata01\): row 3: the rows are not sorted by q"):
        tavrix.read_curve(path)
    _nxcansas(path, [0.1, 0.2], [1.0, 1.0], unit="1/m")
    with pytest.raises(ValueError, match="neither 1/A nor 1/nm"):
        tavrix.read_curve(path)


def _saved(path, unit, q, intensity, sigma):
    tavrix.Curve(np.float64(q), np.float64(intensity), np.float64(sigma), np.ones(len(q), np.uint64),
                 unit=unit).save(str(path))
    return str(path)


def _tool_rg(path, *options):
    done = subprocess.run([tool("tavrix-sas"), path, "--json"] + list(options), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    rg = json.loads(done.stdout.splitlines()[0])["results"]["RG"]
    return rg["value"] if isinstance(rg, dict) else rg


def test_saved_curves_come_back_in_their_unit(tmp_path):
    """What Curve.save writes, read_curve and tavrix-sas read in the unit the header names,
    and give q (and so Rg) in the unit the caller works in."""
    (q, intensity, sigma), rg = sphere_curve(radius=30.0, points=300, q_first=0.005, q_last=0.4)
    nm = _saved(tmp_path / "nm.dat", "q_nm^-1", 10 * np.float64(q), intensity, sigma)
    angstrom = _saved(tmp_path / "a.dat", "q_A^-1", q, intensity, sigma)
    for path in (nm, angstrom):
        curve = tavrix.read_curve(path)
        assert curve.q_unit == "1/A" and curve.q_unit_from_file
        np.testing.assert_allclose(curve.q, q, rtol=1e-6)
        assert tavrix.porod_guinier(*curve).RG == pytest.approx(rg, rel=0.01)
    curve = tavrix.read_curve(nm, q_unit="nm")
    assert (curve.q_unit, curve.file_q_unit) == ("1/nm", "1/nm")
    np.testing.assert_allclose(curve.q, 10 * np.float64(q), rtol=1e-6)
    # Python and the tool agree in either unit.
    assert tavrix.porod_guinier(*curve).RG == pytest.approx(_tool_rg(nm, "--q-unit", "nm"), rel=1e-5)
    assert tavrix.porod_guinier(*tavrix.read_curve(nm)).RG == pytest.approx(_tool_rg(nm), rel=1e-5)
    assert _tool_rg(nm) == pytest.approx(rg, rel=0.01)
    for unit in ("2th_deg", "r_mm"):
        path = _saved(tmp_path / (unit + ".dat"), unit, q, intensity, sigma)
        with pytest.raises(ValueError, match=r"\.dat:1: the first column is not q"):
            tavrix.read_curve(path)


@pytest.mark.parametrize("folder,name,error", [
    ("1d_data", "testdata_line3.txt", r"testdata_line3\.txt:6: the rows are not sorted by q"),
    ("2d_data", "33837rear_2D_1.75_16.5_NIST.dat", r"NIST\.dat:1: the file looks like 2-D data"),
    ("2d_data", "SILIC010_noheader_3col.DAT", r"3col\.DAT:3: the file looks like 2-D data"),
])
def test_unsorted_and_two_dimensional_files_say_so(folder, name, error):
    path = os.path.join(os.path.dirname(DATA), folder, name)
    if not os.path.exists(path):
        pytest.skip("sasview's test data is not installed")
    with pytest.raises(ValueError, match=error):
        tavrix.read_curve(path)


def test_only_regular_files_of_bounded_size_are_read(tmp_path):
    """Checked before reading, as tavrix-sas does: a device is not read at all (it would
    not end), a file over 1 GiB is refused by its size, a line over 1 MiB while it arrives."""
    with pytest.raises(ValueError, match="^/dev/zero: not a regular file"):
        tavrix.read_curve("/dev/zero")
    with pytest.raises(IsADirectoryError):
        tavrix.read_curve(tmp_path)
    big = tmp_path / "big.dat"
    with open(big, "wb") as out:
        out.truncate((1 << 30) + 1)                # sparse: nothing is written
    with pytest.raises(ValueError, match=r"big\.dat: 1073741825 bytes, more than 1 GiB"):
        tavrix.read_curve(big)
    long_line = tmp_path / "long.dat"
    long_line.write_bytes(b"0.1 1 1\n" + b"7" * (3 << 20))
    with pytest.raises(ValueError, match=r"long\.dat:2: line longer than 1 MiB"):
        tavrix.read_curve(long_line)
