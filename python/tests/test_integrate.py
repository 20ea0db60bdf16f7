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
