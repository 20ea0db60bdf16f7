"""The README's examples, run as written, in order, in an empty folder.

Python blocks run in one namespace, as a reader pasting them into one
session would; shell blocks of the package's commands run with
``tavrix-cbf`` and ``tavrix-sas`` on the PATH. Left out: the build and
install lines (make, cc, pkg-config, the plugin path) and the Dask cluster.
"""

import os
import re
import subprocess
import sys

import pytest

import support


def _blocks():
    text = open(os.path.join(support.REPO, "README.md"), encoding="utf-8").read()
    for language, body in re.findall(r"```(\w+)\n(.*?)```", text, re.S):
        lines = [line for line in body.splitlines() if line.strip() and not line.startswith("#")]
        if language == "python" and "LocalCluster" not in body:
            yield language, body
        elif language == "sh" and lines and all(re.match(r"tavrix-(cbf|sas) ", line) for line in lines):
            yield language, body


def test_readme_examples_run_as_written(tmp_path, monkeypatch):
    import tavrix
    if tavrix._lib.KV_CreateIntegrationPlan is None:
        pytest.skip("the library has no radial integration")
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "tavrix-cbf").write_text('#!/bin/sh\nexec "%s" -m tavrix.cli "$@"\n' % sys.executable)
    os.symlink(support.tool("tavrix-sas"), str(tools / "tavrix-sas"))
    os.chmod(str(tools / "tavrix-cbf"), 0o755)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    env = dict(os.environ, PATH="%s:%s" % (tools, os.environ.get("PATH", "")),
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(tavrix.__file__))))
    namespace = {"__name__": "__main__"}
    ran = []
    for language, body in _blocks():
        if language == "python":
            exec(compile(body, "README.md", "exec"), namespace)
        else:
            done = subprocess.run(["sh", "-ec", body], env=env, capture_output=True, text=True, timeout=300)
            assert done.returncode == 0, body + done.stderr
        ran.append(body.splitlines()[0])
    # The files the examples promise are there.
    for name in ("curve.dat", "curve.png", "run7.csv", "run7.h5", "frame_00000.dat", "frame.png", "rg.jsonl"):
        assert os.path.exists(name), (name, ran)
