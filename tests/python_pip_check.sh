#!/bin/sh
# pip installs the Python package into a virtual environment that sees
# Debian's packages (numpy, setuptools), without a package index, and the
# installed package imports and works against the given library.
set -eu
source_dir=$1
library=$2
python=${3:-/usr/bin/python3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A copy, so that the build leaves nothing in the source tree.
cp -r "$source_dir/python" "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src"/*.egg-info
"$python" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install --quiet --no-index --no-build-isolation "$scratch/src"
cd "$scratch"
env -u PYTHONPATH TAVRIX_LIBRARY="$library" "$scratch/venv/bin/python" -c '
import numpy as np, tavrix
frame = np.arange(1000, dtype=np.uint32)
assert (tavrix.cbf_decompress(tavrix.cbf_compress(frame), frame.shape, frame.dtype) == frame).all()
assert "/venv/" in tavrix.__file__, tavrix.__file__
'
