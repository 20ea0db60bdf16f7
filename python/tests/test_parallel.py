"""Many frames and many curves: the parallel results equal the serial loop, in input order."""

import functools
import math

import numpy as np
import pytest

import tavrix
import tavrix.cbf as cbf
from tavrix import parallel


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    folder = tmp_path_factory.mktemp("frames")
    rng = np.random.default_rng(11)
    result = []
    for k in range(12):
        data = rng.poisson(5 + 3 * k, (48, 64)).astype(np.uint32)
        data[k, :] += 1000                       # every frame differs in its centroid
        path = str(folder / ("f%02d.cbf" % k))
        cbf.write(path, data)
        result.append(path)
    return result


REGIONS = [np.arange(0, 300), np.arange(1000, 1400, 3), np.array([5, 6, 7])]


def roi_means(image):
    return tavrix.roi_mean(image.data, REGIONS).tolist()


def frame_statistics(image):
    m = tavrix.moments(image.data)
    return m["cx"], m["cy"], tavrix.roi_mean(image.data, REGIONS).tolist()


@pytest.mark.parametrize("func, executor", [
    (roi_means, "thread"), (roi_means, "process"), (frame_statistics, None), (frame_statistics, "thread"),
])
def test_map_frames_equals_serial_loop(paths, func, executor):
    serial = [func(cbf.read(p)) for p in paths]
    assert tavrix.map_frames(func, paths, jobs=4, executor=executor) == serial
    assert tavrix.map_frames(func, paths, jobs=1) == serial


def test_executor_choice():
    # The moments keep no state: every family runs on threads unless asked.
    choose = parallel.choose_executor
    for func in (tavrix.moments, frame_statistics, functools.partial(frame_statistics), roi_means,
                 lambda image: tavrix.moments(image.data)):
        assert choose(func, None) == "thread"
    assert choose(frame_statistics, "process") == "process"
    with pytest.raises(ValueError, match="executor must be"):
        choose(roi_means, "cluster")


def test_map_frames_lambda_on_processes(paths):
    if parallel._fork_context() is None:
        pytest.skip("processes are not forked here")
    centroid = lambda image: tavrix.moments(image.data)["cx"]    # noqa: E731
    assert tavrix.map_frames(centroid, paths, jobs=3, executor="process") == [centroid(cbf.read(p)) for p in paths]


def test_map_frames_errors(paths, tmp_path):
    bad = tmp_path / "bad.cbf"
    bad.write_bytes(open(paths[0], "rb").read()[:500])
    for executor in ("thread", "process"):
        with pytest.raises(ValueError, match="bad.cbf: file cut short"):
            tavrix.map_frames(roi_means, paths[:3] + [str(bad)] + paths[3:], jobs=3, executor=executor)
    with pytest.raises(ValueError, match="jobs must be at least 1"):
        tavrix.map_frames(roi_means, paths, jobs=0)
    assert tavrix.map_frames(roi_means, [], jobs=4) == []


def sphere_curve(radius, seed, points=400):
    """Scattering of homogeneous spheres with noise, a flat background and errors."""
    rng = np.random.default_rng(seed)
    q = np.linspace(0.008, 0.45, points)
    x = q * radius
    form = (3 * (np.sin(x) - x * np.cos(x)) / x ** 3) ** 2
    intensity = 1000.0 * form + 0.05
    error = 0.01 * intensity + 0.002
    intensity = intensity + rng.normal(0, 1, points) * error * 0.3
    return q.astype(np.float32), intensity.astype(np.float32), error.astype(np.float32)


def same(a, b):
    return all((x == y) or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


def test_porod_guinier_many_equals_serial_loop():
    curves = [sphere_curve(20 + 4 * k, k) for k in range(10)]
    curves[1::2] = [tuple(a.astype(np.float64) for a in c) for c in curves[1::2]]
    for kwargs in ({"guinier_points": 20, "porod_points": 100},
                   {"guinier_points": 30, "porod_points": 80, "report": False}):
        serial = [tavrix.porod_guinier(*c, **kwargs) for c in curves]
        many = tavrix.porod_guinier_many(curves, jobs=4, **kwargs)
        assert len(many) == len(curves)
        for one, other in zip(serial, many):
            assert same(list(one.as_dict().values()), list(other.as_dict().values()))
            assert one.windows == other.windows
            assert same([one.qMinRg, one.qMaxRg], [other.qMinRg, other.qMaxRg])
    # The radius of gyration follows the spheres' radii: the order is kept.
    rg = [a.RG for a in tavrix.porod_guinier_many(curves, jobs=3, guinier_points=20)]
    assert rg == sorted(rg)
    assert rg[0] == pytest.approx(math.sqrt(3 / 5) * 20, rel=0.05)
