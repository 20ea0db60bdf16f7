"""The plan's per-pixel geometry against pyFAI's arrays, run as a black box.

For tilted detectors (all three rotations, the point of normal incidence on
and off the frame): the radial position of every pixel centre in each unit,
chi, the solid angle and the polarization factor as the plan folds them into
its normalisation. The Integrator's tests compare the integrated curves.
"""

import ctypes

import numpy as np
import pytest

import tavrix._lib as lib

pytestmark = pytest.mark.skipif(lib.KV_CreateIntegrationPlan is None,
                                reason="the library has no radial integration")

# (shape, pixel1, pixel2, distance, poni1, poni2, rot1, rot2, rot3, wavelength)
GEOMETRIES = {
    "beam_on_frame": ((160, 190), 172e-6, 172e-6, 0.25, 0.0141, 0.0162, 0.021, -0.034, 0.6, 1.0332e-10),
    "beam_off_frame": ((120, 200), 75e-6, 100e-6, 0.08, -0.004, 0.031, -0.35, 0.28, -2.1, 0.71e-10),
}
UNITS = {"q_A^-1": lib.KV_RADIAL_UNITS["q_A^-1"], "q_nm^-1": lib.KV_RADIAL_UNITS["q_nm^-1"],
         "2th_deg": lib.KV_RADIAL_UNITS["2th_deg"], "r_mm": lib.KV_RADIAL_UNITS["r_mm"]}


@pytest.fixture(scope="module", params=sorted(GEOMETRIES))
def geometry(request):
    pytest.importorskip("pyFAI")
    from pyFAI.azimuthalIntegrator import AzimuthalIntegrator
    from pyFAI.detectors import Detector
    shape, p1, p2, dist, poni1, poni2, r1, r2, r3, wl = GEOMETRIES[request.param]
    ai = AzimuthalIntegrator(dist=dist, poni1=poni1, poni2=poni2, rot1=r1, rot2=r2, rot3=r3, wavelength=wl,
                             detector=Detector(pixel1=p1, pixel2=p2, max_shape=shape))
    ours = lib.KV_IntegrationGeometry(shape[0], shape[1], p1, p2, dist, poni1, poni2, r1, r2, r3, wl)
    return shape, ai, ours


def plan_arrays(geometry, unit, solid_angle=False, polarization=float("nan")):
    """Radial position, chi (degrees) and normalisation of every pixel from a plan."""
    shape, _, ours = geometry
    setup = lib.KV_IntegrationSetup(radialBins=10, unit=unit, solidAngle=int(solid_angle),
                                    polarization=polarization, errorModel=0)
    status = ctypes.c_int32(1)
    plan = lib.KV_CreateIntegrationPlan(ctypes.byref(ours), ctypes.byref(setup), ctypes.byref(status))
    assert plan, lib.KV_IntegrationStatusText(status.value)
    try:
        radial, chi = np.empty(shape), np.empty(shape)
        norm = np.empty(shape, np.float32)
        assert lib.KV_IntegrationPixelPositions(plan, radial.ctypes.data, chi.ctypes.data) == 0
        assert lib.KV_IntegrationPixelNormalisation(plan, norm.ctypes.data) == 0
    finally:
        lib.KV_FreeIntegrationPlan(plan)
    return radial, chi, norm


@pytest.mark.parametrize("unit", sorted(UNITS))
def test_radial_positions_like_pyfai(geometry, unit):
    shape, ai, _ = geometry
    radial, _, _ = plan_arrays(geometry, UNITS[unit])
    theirs = ai.array_from_unit(shape, "center", unit)
    # pyFAI's positions carry single-precision rounding of the order of the
    # largest value: at the pixel nearest the beam that is 2e-5 relative.
    np.testing.assert_allclose(radial, theirs, rtol=1e-5, atol=1e-7 * theirs.max())
    assert np.mean(np.abs(radial - theirs) <= 1e-5 * np.abs(theirs)) > 0.9999


def test_chi_like_pyfai(geometry):
    shape, ai, _ = geometry
    _, chi, _ = plan_arrays(geometry, UNITS["q_A^-1"])
    assert chi.min() > -180 and chi.max() <= 180
    difference = (np.radians(chi) - ai.chiArray(shape) + np.pi) % (2 * np.pi) - np.pi  # the same angle at +-180
    np.testing.assert_allclose(difference, 0, atol=1e-5)


@pytest.mark.parametrize("solid_angle, polarization", [(True, float("nan")), (False, 0.95), (True, -0.4)])
def test_normalisation_like_pyfai(geometry, solid_angle, polarization):
    shape, ai, _ = geometry
    _, _, norm = plan_arrays(geometry, UNITS["q_A^-1"], solid_angle, polarization)
    theirs = np.ones(shape)
    if solid_angle:
        theirs = theirs * ai.solidAngleArray(shape)
    if not np.isnan(polarization):
        theirs = theirs * ai.polarization(shape, factor=polarization)
    np.testing.assert_allclose(norm, theirs, rtol=1e-5)
