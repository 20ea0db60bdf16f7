#!/bin/sh
# Installs the build into a scratch root and builds the plain C host against
# it twice: through pkg-config and through the CMake package.
set -eu
build_dir=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=/usr/local
DESTDIR="$scratch/root" cmake --install "$build_dir" --prefix "$prefix" >/dev/null
root="$scratch/root$prefix"

export PKG_CONFIG_SYSROOT_DIR="$scratch/root"
export PKG_CONFIG_PATH="$root/lib/pkgconfig"
cc -std=c99 "$source_dir/tools/examples/host_example.c" $(pkg-config --cflags --libs libTavrix) -o "$scratch/host-pc"
LD_LIBRARY_PATH="$root/lib" "$scratch/host-pc"

mkdir "$scratch/cmake-host"
cat > "$scratch/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(host C)
find_package(Tavrix REQUIRED)
add_executable(host "$source_dir/tools/examples/host_example.c")
target_link_libraries(host PRIVATE Tavrix::Tavrix)
CMAKE
cmake -S "$scratch/cmake-host" -B "$scratch/cmake-host/build" -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$scratch/cmake-host/build" >/dev/null
LD_LIBRARY_PATH="$root/lib" "$scratch/cmake-host/build/host"

# The Python package, installed beside the library, finds it on the library
# path without being told where it is.
python_dir=$(find "$root" -type d -name tavrix -path '*dist-packages*' | head -n 1)
if [ -n "$python_dir" ] && [ -x /usr/bin/python3 ]; then
  env -u TAVRIX_LIBRARY PYTHONPATH="$(dirname "$python_dir")" LD_LIBRARY_PATH="$root/lib" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c 'import tavrix, sys; sys.exit(tavrix.library_path != "libTavrix.so.0")'
fi
