"""Finding the library: TAVRIX_LIBRARY, next to the package, the system path; the prototypes."""

import os
import shutil
import subprocess
import sys

import pytest

import tavrix
import tavrix._lib as lib

PACKAGE = os.path.dirname(os.path.abspath(tavrix.__file__))
LIBRARY = os.path.abspath(lib.path)


def run_import(tmp_path, env_extra, with_library=False):
    """Import a copy of the package in a fresh interpreter; return (ok, output)."""
    root = tmp_path / "site"
    shutil.copytree(PACKAGE, root / "tavrix", ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    if with_library:
        shutil.copy(LIBRARY, root / "tavrix" / lib.SONAME)
    env = {k: v for k, v in os.environ.items() if k not in ("TAVRIX_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(env_extra)
    env["PYTHONPATH"] = str(root)
    code = "import tavrix; print(tavrix.library_path); print(tavrix.library_version())"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=str(tmp_path))
    return run.returncode == 0, run.stdout + run.stderr, root


def system_has_library():
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    code = "import ctypes; ctypes.CDLL(%r)" % lib.SONAME
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True).returncode == 0


def test_environment_variable_wins(tmp_path):
    ok, out, _ = run_import(tmp_path, {"TAVRIX_LIBRARY": LIBRARY}, with_library=True)
    assert ok, out
    assert out.splitlines()[0] == LIBRARY


def test_a_wrong_environment_variable_is_not_replaced(tmp_path):
    ok, out, _ = run_import(tmp_path, {"TAVRIX_LIBRARY": str(tmp_path / "nothing.so")}, with_library=True)
    assert not ok
    assert "ImportError" in out and "nothing.so" in out and "no such file" in out
    assert "next to the package" in out and "system library path" in out


def test_next_to_the_package(tmp_path):
    ok, out, root = run_import(tmp_path, {}, with_library=True)
    assert ok, out
    assert out.splitlines()[0] == str(root / "tavrix" / lib.SONAME)


def test_system_library_path(tmp_path):
    ok, out, _ = run_import(tmp_path, {"LD_LIBRARY_PATH": os.path.dirname(LIBRARY)})
    assert ok, out
    assert out.splitlines()[0] == lib.SONAME


def test_not_found_names_the_three_places(tmp_path):
    if system_has_library():
        pytest.skip("the library is installed on the system path")
    ok, out, root = run_import(tmp_path, {})
    assert not ok
    assert "TAVRIX_LIBRARY environment variable: not set" in out
    assert str(root / "tavrix" / lib.SONAME) in out and "system library path" in out


def test_every_prototype_is_declared():
    names = [n for n in dir(lib) if n.startswith("KV_") and callable(getattr(lib, n))
             and hasattr(getattr(lib, n), "argtypes")]
    assert "KV_ProcessRoiStatistics" in names and "KV_DecompressCBF" in names
    for name in names:
        fn = getattr(lib, name)
        # restype None is C's void, which only the functions that free something return.
        assert fn.argtypes is not None and (fn.restype is not None or name.startswith("KV_Free")), name
    assert tavrix.library_version().count(".") == 3


ANALYSIS_FIELDS = {
    "KV_AnalysisOptions": ["guinierPoints", "porodPoints", "guinierFirst", "guinierMinPoints", "guinierQMin",
                           "guinierQMax", "rawGuinierSlope", "reserved"],
    "KV_AnalysisReport": ["flags", "shapeHint", "guinierCount", "porodCount", "qMinRg", "qMaxRg", "porodExponent",
                          "rgSpread", "i0Spread", "rgErr", "i0Err", "stageStatus", "guinierFirst", "guinierLast",
                          "rgBias", "guinierWhy"],
}


def test_analysis_structures_match_the_header(tmp_path):
    header = os.path.join(os.path.dirname(PACKAGE), "..", "include", "libTavrix.h")
    if not os.path.exists(header) or "KV_AnalysisReport" not in open(header).read():
        pytest.skip("the header declares no KV_AnalysisReport")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "libTavrix.h"', "int main(void) {"]
    for struct, fields in ANALYSIS_FIELDS.items():
        lines.append('printf("%s %%zu\\n", sizeof(%s));' % (struct, struct))
        for field in fields:
            lines.append('printf("%s.%s %%zu\\n", offsetof(%s, %s));' % (struct, field, struct, field))
    lines.append("return 0; }")
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    exe = str(tmp_path / "layout")
    subprocess.run([compiler, "-I", os.path.dirname(header), str(source), "-o", exe], check=True)
    out = dict(line.split() for line in subprocess.run([exe], capture_output=True, text=True).stdout.splitlines())
    for struct, fields in ANALYSIS_FIELDS.items():
        cls = getattr(lib, struct)
        assert int(out[struct]) == ctypes_sizeof(cls), struct
        for field in fields:
            assert int(out["%s.%s" % (struct, field)]) == getattr(cls, field).offset, field


def ctypes_sizeof(cls):
    import ctypes
    return ctypes.sizeof(cls)
