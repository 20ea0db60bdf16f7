"""tavrix.read_curve: every format against sasview's loader on the real curves
Debian ships, and the library reader's refusals as Python exceptions."""

import logging
import os
import warnings

import numpy as np
import pytest

import tavrix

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
    if unit is not None:
        assert curve.q_unit == unit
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
    np.testing.assert_array_equal(q, np.float32([0.01, 0.02, 0.03, 0.04]))
    assert curve.sigma_estimated and np.all(s > 0)
    assert curve.q_unit == "1/nm" and not curve.q_unit_from_file
    r = curve.report
    assert (r["header_lines"], r["footer_lines"], r["skipped_q"], r["first_line"]) == (2, 1, 1, 4)


@pytest.mark.parametrize("text,error", [
    ("0.1 1 1\n0.2 1 1\n0.15 1 1\n", ":3: q does not increase"),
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
    assert curve.sigma_estimated and curve.q_unit == "1/nm" and curve.q_unit_from_file
    assert curve.report["skipped_q"] == 1 and curve.report["dataset_name"] == "sasentry01/sasdata01"
    _nxcansas(path, [0.1, 0.2, 0.15], [1.0, 1.0, 1.0], [0.1, 0.1, 0.1], unit="1/A")
    with pytest.raises(ValueError, match=r"\(data set sasentry01/sasdata01\): row 3: q does not increase"):
        tavrix.read_curve(path)
    _nxcansas(path, [0.1, 0.2], [1.0, 1.0], unit="1/m")
    with pytest.raises(ValueError, match="neither 1/A nor 1/nm"):
        tavrix.read_curve(path)
