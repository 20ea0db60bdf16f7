"""Azimuthal integration: header parameters, PONI files, the Integrator against pyFAI, curves and their analysis."""

import json

import numpy as np
import pytest

import tavrix
import tavrix._lib as lib
import tavrix.cbf as cbf
from tavrix.integrate import geometry_from_parameters, read_poni

needs_integration = pytest.mark.skipif(lib.KV_CreateIntegrationPlan is None,
                                       reason="the library has no radial integration")

# A made-up detector's header text, with the line forms such headers use.
HEADER = """# Detector: Nimbus 300K, S/N 00-0000
# 2026-12-25T10:00:00.000
# Pixel_size 120e-6 m x 100e-6 m
# Silicon sensor, thickness 0.000450 m
# Exposure_time 0.0990000 s
# Tau = 383.8e-09 s
# Count_cutoff 1048574 counts
# Threshold_setting: 6342 eV
# Gain_setting: mid gain (vrf = -0.200)
# Wavelength 1.0332 A
# Detector_distance 250.0 mm
# Beam_xy (150.5, 120.25) pixels
# Start_angle 10.0000 deg.
# Oscillation_axis X, CW
"""


# ---- header parameters ----------------------------------------------------

def test_header_parameters_through_a_file(tmp_path):
    path = str(tmp_path / "frame.cbf")
    cbf.write(path, np.zeros((4, 6), np.int32), header_contents=HEADER.replace("\n", "\r\n"))
    p = cbf.read(path).parameters
    expected = {
        "Pixel_size": ((120e-6, 100e-6), "m"),
        "Sensor_material": ("Silicon", None),
        "Sensor_thickness": (0.00045, "m"),
        "Exposure_time": (0.099, "s"),
        "Tau": (383.8e-9, "s"),
        "Count_cutoff": (1048574.0, "counts"),
        "Threshold_setting": (6342.0, "eV"),
        "Gain_setting": ("mid gain (vrf = -0.200)", None),
        "Wavelength": (1.0332, "A"),
        "Detector_distance": (250.0, "mm"),
        "Beam_xy": ((150.5, 120.25), "pixels"),
        "Start_angle": (10.0, "deg"),
        "Oscillation_axis": ("X, CW", None),
        "Detector": ("Nimbus 300K, S/N 00-0000", None),
    }
    assert {k: (v.value, v.unit) for k, v in p.items()} == expected
    assert p["Wavelength"].to("m") == pytest.approx(1.0332e-10)
    assert p["Detector_distance"].to("m") == pytest.approx(0.25)
    assert p["Pixel_size"].to("um") == pytest.approx((120.0, 100.0))
    with pytest.raises(ValueError):
        p["Exposure_time"].to("m")
    with pytest.raises(ValueError):
        p["Gain_setting"].to("s")
    assert cbf.decode(cbf.encode(np.zeros((2, 2), np.int32))).parameters == {}


def test_geometry_from_header_parameters():
    g = geometry_from_parameters(cbf.header_parameters(HEADER))
    assert g == pytest.approx({"distance": 0.25, "poni1": 120.25 * 100e-6, "poni2": 150.5 * 120e-6,
                               "rot1": 0, "rot2": 0, "rot3": 0, "wavelength": 1.0332e-10,
                               "pixel1": 100e-6, "pixel2": 120e-6})
    by_energy = cbf.header_parameters(HEADER.replace("# Wavelength 1.0332 A", "# Energy 12398.42 eV"))
    assert geometry_from_parameters(by_energy)["wavelength"] == pytest.approx(1e-10, rel=1e-6)
    for line, missing in (("# Detector_distance 250.0 mm", "Detector_distance"),
                          ("# Beam_xy (150.5, 120.25) pixels", "Beam_xy"),
                          ("# Wavelength 1.0332 A", "Wavelength")):
        with pytest.raises(ValueError, match=missing):
            geometry_from_parameters(cbf.header_parameters(HEADER.replace(line, "")))
    with pytest.raises(ValueError, match="Detector_distance"):
        geometry_from_parameters(cbf.header_parameters(HEADER.replace("250.0 mm", "250.0 s")))
    for written in ("25 cm", "0.25 m", "250000 um"):
        g = geometry_from_parameters(cbf.header_parameters(HEADER.replace("250.0 mm", written)))
        assert g["distance"] == pytest.approx(0.25), written


# ---- PONI files -------------------------------------------------------------

PONI_V1 = """# Nota: C-Order, 1 refers to the Y axis, 2 to the X axis
PixelSize1: 0.0001
PixelSize2: 0.00012
Distance: 0.1
Poni1: 0.012
Poni2: 0.015
Rot1: 0.02
Rot2: -0.03
Rot3: 0.1
Wavelength: 1e-10
"""

PONI_V2 = """# made by hand
poni_version: 2
Detector: Detector
Detector_config: {"pixel1": 0.0001, "pixel2": 0.00012, "max_shape": [256, 300]}
Distance: 0.1
Poni1: 0.012
Poni2: 0.015
Rot1: 0.02
Rot2: -0.03
Rot3: 0.1
Wavelength: 1e-10
"""

GEOMETRY = {"distance": 0.1, "poni1": 0.012, "poni2": 0.015, "rot1": 0.02, "rot2": -0.03, "rot3": 0.1,
            "wavelength": 1e-10, "pixel1": 1e-4, "pixel2": 1.2e-4}


@pytest.mark.parametrize("text, shape", [(PONI_V1, None), (PONI_V2, (256, 300))])
def test_read_poni(tmp_path, text, shape):
    path = tmp_path / "geometry.poni"
    path.write_text(text)
    read = read_poni(path)
    assert read.pop("shape") == shape
    read.pop("detector")
    assert read == GEOMETRY


def test_read_poni_as_pyfai_writes_it(tmp_path):
    pyfai = pytest.importorskip("pyFAI.azimuthalIntegrator")
    detectors = pytest.importorskip("pyFAI.detectors")
    ai = pyfai.AzimuthalIntegrator(dist=0.1, poni1=0.012, poni2=0.015, rot1=0.02, rot2=-0.03, rot3=0.1,
                                   wavelength=1e-10,
                                   detector=detectors.Detector(1e-4, 1.2e-4, max_shape=(256, 300)))
    path = str(tmp_path / "pyfai.poni")
    ai.write(path)
    read = read_poni(path)
    assert read.pop("shape") == (256, 300)
    read.pop("detector")
    assert read == pytest.approx(GEOMETRY)


@pytest.mark.parametrize("change, message", [
    (("Distance: 0.1\n", ""), "no distance"),
    (("Poni1: 0.012", "Poni1: twelve"), "poni1 is not a number"),
    (('"max_shape": [256, 300]}', '"max_shape": [256, 300], "splineFile": "d.spline"}'), "spline"),
    (('"max_shape": [256, 300]}', '"max_shape": [256, 300], "orientation": 1}'), "orientation"),
    (('{"pixel1"', '{pixel1'), "not JSON"),
    (("poni_version: 2", "poni_version: 3"), "version 3"),
    (("Rot1: 0.02", "Rot1 0.02"), "not a 'key: value' line"),
])
def test_read_poni_refuses(tmp_path, change, message):
    path = tmp_path / "bad.poni"
    path.write_text(PONI_V2.replace(*change))
    with pytest.raises(ValueError, match=message):
        read_poni(path)


# ---- against pyFAI ------------------------------------------------------------

SHAPE = (256, 300)


@pytest.fixture(scope="module")
def oracle(tmp_path_factory):
    """A PONI file with rotations, pyFAI's integrator of it, a frame with flags and a mask."""
    pyfai = pytest.importorskip("pyFAI")
    path = str(tmp_path_factory.mktemp("poni") / "geometry.poni")
    with open(path, "w") as out:
        out.write(PONI_V2)
    frame = np.random.default_rng(3).poisson(300, SHAPE).astype(np.int32)
    frame[::17, ::13] = -1                    # the detector's flags: bad pixels
    frame[:, 140:143] = -2                    # and a gap between modules
    mask = np.zeros(SHAPE, bool)
    mask[90:130, 40:220] = True
    return path, pyfai.load(path), frame, mask


def poni_positions(g, shape):
    """q (1/A) and chi (degrees) of every pixel centre, from the PONI conventions in double precision."""
    i, j = np.indices(shape, dtype=np.float64)
    p1 = (i + 0.5) * g["pixel1"] - g["poni1"]
    p2 = (j + 0.5) * g["pixel2"] - g["poni2"]
    length = g["distance"]
    c1, c2, c3 = np.cos([g["rot1"], g["rot2"], g["rot3"]])
    s1, s2, s3 = np.sin([g["rot1"], g["rot2"], g["rot3"]])
    t1 = p1 * c2 * c3 + p2 * (c3 * s1 * s2 - c1 * s3) - length * (c1 * c3 * s2 + s1 * s3)
    t2 = p1 * c2 * s3 + p2 * (c1 * c3 + s1 * s2 * s3) - length * (c1 * s2 * s3 - c3 * s1)
    t3 = p1 * s2 - p2 * c2 * s1 + length * c1 * c2
    two_theta = np.arctan2(np.hypot(t1, t2), t3)
    return 4 * np.pi * np.sin(two_theta / 2) / (g["wavelength"] * 1e10), np.degrees(np.arctan2(t1, t2))


@needs_integration
def test_pixel_positions(oracle):
    path, ai, _, _ = oracle
    integrator = tavrix.Integrator(poni=path)
    q, chi = integrator.positions()
    exact_q, exact_chi = poni_positions(read_poni(path), SHAPE)
    np.testing.assert_allclose(q, exact_q, rtol=1e-12)
    np.testing.assert_allclose(chi, exact_chi, rtol=0, atol=1e-9)
    # pyFAI works in single precision in places: near the beam centre its q
    # is off by ~4e-8 1/A, 1.1e-5 relative at the pixel nearest to it.
    pyfai_q = ai.array_from_unit(SHAPE, "center", "q_A^-1")
    np.testing.assert_allclose(q, pyfai_q, rtol=1e-5, atol=1e-7 * q.max())
    assert np.mean(np.abs(q - pyfai_q) <= 1e-5 * q) > 0.9999
    np.testing.assert_allclose(np.radians(chi), ai.chiArray(SHAPE), rtol=0, atol=1e-5)


def test_beam_centre(oracle):
    from tavrix.integrate import beam_centre
    path, ai, _, _ = oracle
    g = read_poni(path)
    row, column = beam_centre(g)
    fit2d = ai.getFit2D()
    assert (row, column) == pytest.approx((fit2d["centerY"], fit2d["centerX"]), abs=1e-6)
    assert abs(row * g["pixel1"] - g["poni1"]) > 1e-3       # the rotations move it 10 pixels from the PONI
    flat = dict(g, rot1=0.0, rot2=0.0, rot3=0.0)
    assert beam_centre(flat) == pytest.approx((g["poni1"] / g["pixel1"], g["poni2"] / g["pixel2"]))


def assert_like_pyfai(ours, theirs, sigma=True):
    """Same bins, counts (up to 5e-4 of the pixels in a neighbouring bin), I and sigma within 3e-4."""
    count = np.asarray(theirs.count).reshape(ours.count.shape)
    moved = np.abs(count - ours.count).sum() / 2
    assert moved <= 5e-4 * ours.count.sum()
    full = (ours.count >= 100) & (count >= 100)
    assert full.sum() >= 20
    np.testing.assert_allclose(ours.intensity[full], theirs.intensity[full], rtol=3e-4)
    if sigma:
        # A pixel more or less moves sigma by about 1 / (2 count): compared where the pixels agree.
        same = full & (count == ours.count)
        their_sigma = theirs.sigma if theirs.sigma.shape == ours.sigma.shape else theirs.sigma.T
        np.testing.assert_allclose(ours.sigma[same], their_sigma[same], rtol=3e-4)


def edges(centres):
    step = centres[1] - centres[0]
    return centres[0] - step / 2, centres[-1] + step / 2


# unit, solid angle, polarization, mask, error model, pyFAI's method without pixel splitting
CASES_1D = [
    ("q_A^-1", True, None, False, "poisson", "histogram"),
    ("q_A^-1", False, 0.95, True, "poisson", "csr"),
    ("q_A^-1", True, -0.4, True, "poisson", "histogram"),
    ("q_A^-1", True, 0.95, True, "azimuthal", "csr"),           # pyFAI's histogram leaves this sigma out
    ("q_A^-1", False, None, True, None, "csr"),
    ("q_nm^-1", True, 0.95, True, "poisson", "csr"),
    ("2th_deg", True, None, True, "azimuthal", "csr"),
    ("r_mm", False, 0.5, False, "poisson", "histogram"),
]


@needs_integration
@pytest.mark.parametrize("unit, solid_angle, polarization, masked, error_model, method", CASES_1D)
def test_integrate1d_like_pyfai(oracle, unit, solid_angle, polarization, masked, error_model, method):
    path, ai, frame, mask = oracle
    mask = mask if masked else None
    integrator = tavrix.Integrator(poni=path, bins=180, unit=unit, mask=mask, solid_angle=solid_angle,
                                   polarization=polarization, error_model=error_model)
    curve = integrator.integrate1d(frame)
    theirs = ai.integrate1d_ng(frame, 180, unit=unit, method=("no", method, "cython"),
                               radial_range=edges(curve.radial), correctSolidAngle=solid_angle,
                               polarization_factor=polarization, error_model=error_model,
                               mask=(frame < 0) | (False if mask is None else mask))
    np.testing.assert_allclose(curve.radial, theirs.radial, rtol=1e-6)
    assert_like_pyfai(curve, theirs, sigma=error_model is not None)
    if error_model is None:
        assert np.isnan(curve.sigma).all()
    assert curve.count.sum() == np.count_nonzero((frame >= 0) & ~(False if mask is None else mask))


@needs_integration
@pytest.mark.parametrize("solid_angle, polarization, masked, sector, sectors", [
    (True, None, False, None, 36),
    (False, 0.95, True, None, 36),
    (True, 0.95, True, (-100.0, 35.0), 9),
])
def test_integrate2d_like_pyfai(oracle, solid_angle, polarization, masked, sector, sectors):
    path, ai, frame, mask = oracle
    mask = mask if masked else None
    integrator = tavrix.Integrator(poni=path, bins=60, mask=mask, solid_angle=solid_angle,
                                   polarization=polarization, azimuth_range=sector)
    cake = integrator.integrate2d(frame, azimuth_bins=sectors)
    assert cake.intensity.shape == cake.count.shape == (sectors, 60)
    # pyFAI's CSR engine without splitting leaves 2-D cakes empty here: the histogram is the oracle.
    theirs = ai.integrate2d_ng(frame, 60, sectors, unit="q_A^-1", method=("no", "histogram", "cython"),
                               radial_range=edges(cake.radial), azimuth_range=sector or (-180, 180),
                               correctSolidAngle=solid_angle, polarization_factor=polarization,
                               error_model="poisson", mask=(frame < 0) | (False if mask is None else mask))
    np.testing.assert_allclose(cake.radial, theirs.radial, rtol=1e-6)
    np.testing.assert_allclose(cake.azimuthal, theirs.azimuthal, rtol=0, atol=1e-4)
    assert_like_pyfai(cake, theirs)
    # The cake and the curve of one set-up hold the same pixels per radial bin.
    assert np.array_equal(cake.count.sum(axis=0), integrator.integrate1d(frame).count)


# ---- the wrapper ----------------------------------------------------------------

def small_integrator(**options):
    options = dict(GEOMETRY, **dict(dict(shape=SHAPE, bins=120), **options))
    return tavrix.Integrator(**options)


@needs_integration
def test_pixel_types_give_one_curve():
    counts = np.random.default_rng(5).poisson(40, SHAPE)
    integrator = small_integrator()
    reference = integrator.integrate1d(counts.astype(np.int32))
    for dtype in (np.uint32, np.uint16, np.float32, np.int16, np.uint8, np.float64, ">i4"):
        curve = integrator.integrate1d(counts.astype(dtype))
        assert np.array_equal(curve.count, reference.count), dtype
        np.testing.assert_allclose(curve.intensity, reference.intensity, rtol=1e-12, err_msg=str(dtype))
    q, intensity, sigma, count = reference
    assert all(a is b for a, b in zip((reference[0], reference[1], reference[2], reference[3], reference[-1]),
                                      (q, intensity, sigma, count, count)))
    strided = np.zeros((SHAPE[0], 2 * SHAPE[1]), np.int32)
    strided[:, ::2] = counts
    np.testing.assert_array_equal(integrator.integrate1d(strided[:, ::2]).intensity, reference.intensity)
    flagged = counts.astype(np.float32)
    flagged[0, :50] = np.nan                   # not finite: takes no part, as a flag does
    as_int = counts.astype(np.int32)
    as_int[0, :50] = -1
    np.testing.assert_array_equal(integrator.integrate1d(flagged).count, integrator.integrate1d(as_int).count)


@needs_integration
@pytest.mark.parametrize("options, error", [
    ({"unit": "q_furlong^-1"}, ValueError),
    ({"error_model": "gaussian"}, ValueError),
    ({"bins": 0}, ValueError),
    ({"range": (0.5, 0.1)}, ValueError),
    ({"mask": np.zeros((3, 3), bool)}, ValueError),
    ({"mask": np.ones(SHAPE, bool)}, ValueError),          # no pixel left
    ({"polarization": 1.5}, ValueError),
    ({"distance": -1.0}, ValueError),
    ({"wavelength": None}, ValueError),
    ({"dist": 0.1}, TypeError),
])
def test_integrator_refuses(options, error):
    with pytest.raises(error):
        small_integrator(**options)


@needs_integration
def test_integrate_refuses_frames():
    integrator = small_integrator()
    with pytest.raises(ValueError, match="shape"):
        integrator.integrate1d(np.zeros((SHAPE[1], SHAPE[0]), np.int32))
    with pytest.raises(TypeError):
        integrator.integrate1d(np.zeros(SHAPE, bool))
    with pytest.raises(TypeError):
        integrator.integrate2d(np.zeros(SHAPE, np.complex64))
    with pytest.raises(ValueError):
        integrator.integrate2d(np.zeros(SHAPE, np.int32), azimuth_bins=0)


@needs_integration
def test_threads_on_one_plan_give_the_serial_results():
    import concurrent.futures
    frames = [np.random.default_rng(k).poisson(20 + k, SHAPE).astype(np.int32) for k in range(16)]
    integrator = small_integrator(polarization=0.9)
    serial = [integrator.integrate1d(f) for f in frames] + [integrator.integrate2d(f, 24) for f in frames]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(integrator.integrate1d, frames)) + \
            list(pool.map(lambda f: integrator.integrate2d(f, 24), frames))
    for a, b in zip(serial, parallel):
        for name in ("intensity", "sigma", "count", "sum_signal", "sum_normalisation", "sum_variance"):
            assert getattr(a, name).tobytes() == getattr(b, name).tobytes()


@needs_integration
def test_pickled_integrator_reuses_the_plan_of_its_process():
    import pickle
    mask = np.zeros(SHAPE, bool)
    mask[10:20, 30:90] = True
    from tavrix.integrate import _Plan
    integrator = small_integrator(mask=mask, polarization=0.5)
    sent = pickle.dumps(integrator)
    assert len(sent) < 20000                           # the set-up and a packed mask, no plan
    before = _Plan.made
    first, second = pickle.loads(sent), pickle.loads(sent)
    frame = np.random.default_rng(1).poisson(9, SHAPE).astype(np.int32)
    for copy in (first, second, first):
        assert copy.integrate1d(frame).intensity.tobytes() == integrator.integrate1d(frame).intensity.tobytes()
        assert np.array_equal(copy.mask, mask)
        copy.integrate2d(frame, 12)
    assert _Plan.made == before + 2                    # one 1-D and one 2-D plan for both copies
    other = pickle.loads(pickle.dumps(small_integrator(mask=~mask, polarization=0.5)))
    assert other._plans is not first._plans


# ---- curves: files, the analysis, a known answer ----------------------------------

def sphere_frame(radius, geometry, shape, scale=1e5):
    """A noiseless frame of a homogeneous sphere's form factor at each pixel's q, as a detector records it."""
    q, _ = poni_positions(geometry, shape)
    x = q * radius
    return (scale * (3 * (np.sin(x) - x * np.cos(x)) / x ** 3) ** 2).astype(np.float32)


@needs_integration
def test_sphere_rings_give_their_radius_of_gyration(tmp_path):
    radius = 40.0                                     # Angstrom: Rg = sqrt(3/5) R = 30.98
    geometry = dict(GEOMETRY, distance=2.0, rot1=0.0, rot2=0.0, rot3=0.0)
    frame = sphere_frame(radius, geometry, SHAPE)
    integrator = tavrix.Integrator(shape=SHAPE, bins=150, solid_angle=False, **geometry)
    curve = integrator.integrate1d(frame)
    analysis = curve.analyse()
    assert analysis.RG == pytest.approx(np.sqrt(0.6) * radius, rel=0.01)
    # The file a curve writes reads back into the same analysis, here and in the command-line tool.
    path = str(tmp_path / "sphere.dat")
    curve.save(path)
    q, intensity, sigma = tavrix.read_curve(path)
    np.testing.assert_allclose(q, curve.points()[0], rtol=1e-7)
    assert tavrix.porod_guinier(q, intensity, sigma).RG == pytest.approx(analysis.RG, rel=1e-4)


@needs_integration
def test_saved_curve_reads_in_other_programs(tmp_path):
    import subprocess
    from support import tool
    frame = np.random.default_rng(2).poisson(50, SHAPE).astype(np.int32)
    frame[5:9] = -1
    mask = np.zeros(SHAPE, bool)
    mask[:, :40] = True                          # some bins lie wholly under the mask: left out
    curve = small_integrator(mask=mask, range=(0.0, 1.0), bins=400).integrate1d(frame)
    assert (curve.count == 0).any()
    path = str(tmp_path / "curve.dat")
    curve.save(path)
    q, intensity, sigma = curve.points()
    assert q.size == np.count_nonzero(curve.count)
    done = subprocess.run([tool("tavrix-sas"), path, "--json"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[0])["points"] == q.size
    loader = pytest.importorskip("sas.sascalc.dataloader.loader")
    data = loader.Loader().load(path)[0]
    np.testing.assert_allclose(data.x, q, rtol=1e-8)
    np.testing.assert_allclose(data.y, intensity, rtol=1e-8)
    np.testing.assert_allclose(data.dy, sigma, rtol=1e-8)
    with pytest.raises(ValueError, match="over q"):
        small_integrator(unit="r_mm").integrate1d(frame).analyse()
    without_sigma = small_integrator(error_model=None).integrate1d(frame)
    for call in (lambda: without_sigma.save(path), without_sigma.analyse):
        with pytest.raises(ValueError, match="positive sigma"):
            call()


@needs_integration
def test_geometry_from_a_frame_header(tmp_path):
    """A frame whose header gives distance, wavelength, pixel size and beam centre, and no PONI file."""
    path = str(tmp_path / "frame.cbf")
    frame = np.random.default_rng(4).poisson(30, SHAPE).astype(np.int32)
    cbf.write(path, frame, header_contents=HEADER)
    image = cbf.read(path)
    from_header = tavrix.Integrator(parameters=image.parameters, shape=image.data.shape, bins=100)
    by_hand = tavrix.Integrator(shape=SHAPE, bins=100, distance=0.25, poni1=120.25 * 100e-6,
                                poni2=150.5 * 120e-6, wavelength=1.0332e-10, pixel1=100e-6, pixel2=120e-6)
    assert from_header.integrate1d(image).intensity.tobytes() == by_hand.integrate1d(frame).intensity.tobytes()


# ---- many frames ------------------------------------------------------------------

@pytest.fixture(scope="module")
def frame_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("frames")
    rng = np.random.default_rng(8)
    paths = []
    for k in range(12):
        frame = rng.poisson(20 + 3 * k, SHAPE).astype(np.int32)
        frame[:, 140:143] = -2
        paths.append(str(folder / ("f%02d.cbf" % k)))
        cbf.write(paths[-1], frame, fsync=False)
    mask = np.zeros(SHAPE, bool)
    mask[:20] = True
    return paths, mask


def plans_of_this_process(image):
    from tavrix.integrate import _Plan
    import os
    return os.getpid(), _Plan.made


@needs_integration
@pytest.mark.parametrize("executor", ["thread", "process"])
def test_map_frames_runs_one_plan_per_worker(frame_files, executor):
    from tavrix.integrate import _Plan
    paths, mask = frame_files
    integrator = small_integrator(mask=mask)
    serial = [integrator.integrate1d(cbf.read(p)) for p in paths]
    before = _Plan.made
    curves = tavrix.map_frames(integrator.integrate1d, paths, jobs=3, executor=executor)
    assert _Plan.made == before
    for a, b in zip(serial, curves):
        assert a.intensity.tobytes() == b.intensity.tobytes() and np.array_equal(a.count, b.count)
    # Processes forked from here share this process's plan; others make one each when the first frame comes.
    for pid, made in tavrix.map_frames(lambda image: (plans_of_this_process(image), integrator.integrate1d(image))[0],
                                       paths, jobs=3, executor=executor):
        assert made <= before + 1


@needs_integration
def test_dask_integrate1d_on_a_cluster(frame_files):
    pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    import tavrix.dask
    paths, mask = frame_files
    integrator = small_integrator(mask=mask, polarization=0.9)
    serial = np.array([[c.intensity, c.sigma, c.count] for c in (integrator.integrate1d(cbf.read(p))
                                                                 for p in paths)])
    curves = tavrix.dask.integrate1d(paths, integrator)
    assert curves.shape == (len(paths), 3, integrator.bins) and curves.chunks[0] == (1,) * len(paths)
    np.testing.assert_array_equal(curves.compute(scheduler="threads"), serial)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        result = client.compute(curves, sync=True)
        made = client.run(lambda: __import__("tavrix.integrate").integrate._Plan.made)
    np.testing.assert_array_equal(result, serial)
    assert sorted(made.values()) in ([1, 1], [0, 1])         # one plan per worker, none per frame
    with pytest.raises(ValueError, match="shape"):
        tavrix.dask.integrate1d(paths, small_integrator(shape=(10, 10)))


@needs_integration
def test_dask_integrate1d_over_chunks_of_frames(frame_files, tmp_path):
    h5py = pytest.importorskip("h5py")
    pytest.importorskip("dask")
    import tavrix.dask
    paths, mask = frame_files
    frames = np.stack([cbf.read(p).data for p in paths])
    path = str(tmp_path / "stack.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("frames", data=frames, chunks=(5, 64, SHAPE[1]))     # 5 frames and a part of each
    integrator = small_integrator(mask=mask)
    curves = tavrix.dask.integrate1d(tavrix.dask.from_hdf5(path, "frames"), integrator)
    assert curves.chunks[0] == (5, 5, 2)
    serial = np.array([[c.intensity, c.sigma, c.count] for c in map(integrator.integrate1d, frames)])
    np.testing.assert_array_equal(curves.compute(scheduler="threads"), serial)


def test_readme_example_runs_as_written(tmp_path, monkeypatch):
    """The README's integration examples, run in an empty folder as a reader would run them."""
    import os
    import re
    import support
    text = open(os.path.join(support.REPO, "README.md"), encoding="utf-8").read()
    part = text[text.index("### From frames to curves"):]
    part = part[:part.index("\n## ")]
    blocks = re.findall(r"```python\n(.*?)```", part, re.S)
    assert len(blocks) == 2
    if lib.KV_CreateIntegrationPlan is None:
        pytest.skip("the library has no radial integration")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__main__"}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    rg = [row[0] for row in namespace["table"]]
    np.testing.assert_allclose(rg, np.sqrt(0.6) * np.arange(30, 46, 2), rtol=0.01)
    assert os.path.exists("frame_00000.dat") and os.path.exists("mask.npy")
