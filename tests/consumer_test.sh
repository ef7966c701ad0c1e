#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a tiny
# host program against it: once found as a CMake package, once through
# pkg-config.
set -euo pipefail
build=$(cd "${1:?usage: consumer_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/hix" sample "$work/movie.cine" --format gray12 --size 64x48 --frames 5 >/dev/null

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$(dirname "$(find "$prefix" -name 'libhix-*.so' | head -n 1)")" \
    "$work/cmake/hix_consumer" "$work/movie.cine"
echo "find_package(hix): passed"

pc=$(dirname "$(find "$prefix" -name hix.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir hix)
cc -o "$work/host_pc" "$here/consumer/host.c" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs hix) \
    -Wl,-rpath,"$libdir"
"$work/host_pc" "$work/movie.cine"
echo "pkg-config hix: passed"
