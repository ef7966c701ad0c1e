#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a tiny
# host program against it: once found as a CMake package, once through
# pkg-config; checks the installed manual pages. Then builds the same host
# with hix inside its own CMake project (add_subdirectory): with the
# defaults, and with hix's tests.
# HIX_WERROR=ON is passed on to the embedded builds.
set -euo pipefail
build=$(cd "${1:?usage: consumer_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
werror=${HIX_WERROR:-OFF}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "consumer test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/hix" sample "$work/movie.cine" --format gray12 --size 64x48 --frames 5 >/dev/null

# The installed tool loads its modules from where they were installed: it
# says no more than the build's tool about what it cannot write, writes a
# TIFF where the build does, and its `view` gets as far as the movie.
cannot() { "$1" export --help | grep '^This hix writes no' || true; }
[ "$(cannot "$prefix/bin/hix")" = "$(cannot "$build/tools/hix")" ] ||
    fail "the installed hix does not load its modules: $(cannot "$prefix/bin/hix")"
if ! cannot "$build/tools/hix" | grep -q TIFF; then
    "$prefix/bin/hix" export "$work/movie.cine" --frames 0 -o "$work/frame.tif" >/dev/null ||
        fail "the installed hix writes no TIFF"
fi
if "$build/tools/hix" --help | grep -q '^  view '; then
    why=$("$prefix/bin/hix" view "$work/none.cine" 2>&1 >/dev/null || true)
    [ "$why" = "hix: $work/none.cine: No such file or directory" ] || fail "the installed hix view: $why"
fi
echo "the installed hix and its modules: passed"

# The manual pages are installed where man looks, and render without warnings.
for page in man1/hix.1 man3/hix.3 man3/hix_open.3; do
    [ -f "$prefix/share/man/$page" ] || fail "$page is not installed"
done
if command -v man >/dev/null 2>&1; then
    for section in 1 3; do
        warnings=$(MANPATH="$prefix/share/man" MANWIDTH=80 man --warnings "$section" hix 2>&1 >/dev/null) ||
            fail "man $section hix failed: $warnings"
        [ -z "$warnings" ] || fail "man $section hix warns: $warnings"
    done
    echo "man hix, man 3 hix: passed"
fi

# An older minor version asked for is satisfied by this one; another major version is not.
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$(dirname "$(find "$prefix" -name 'libhix-*.so' | head -n 1)")" \
    "$work/cmake/hix_consumer" "$work/movie.cine"
if cmake -S "$here/consumer" -B "$work/cmake2" -DCMAKE_PREFIX_PATH="$prefix" -DHIX_WANTED_VERSION=2.0 \
    >/dev/null 2>&1; then
    fail "find_package(hix 2.0) accepted version 1"
fi
echo "find_package(hix): passed"

pc=$(dirname "$(find "$prefix" -name hix.pc | head -n 1)")
cflags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags hix | sed "s/ *$//")
[ "$cflags" = "-I$prefix/include" ] || fail "pkg-config --cflags hix printed '$cflags', not '-I$prefix/include'"
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir hix)
cc -o "$work/host_pc" "$here/consumer/host.c" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs hix) \
    -Wl,-rpath,"$libdir"
"$work/host_pc" "$work/movie.cine"
echo "pkg-config hix: passed"

# Embedded with the defaults: the library alone, and the host's cache keeps its own build type.
embed=$work/embed
cmake -S "$here/consumer/embed" -B "$embed" -DHIX_SOURCE_DIR="$source_dir" -DHIX_WERROR="$werror" >/dev/null
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
[ -z "$(cache_value CMAKE_BUILD_TYPE "$embed")" ] ||
    fail "hix set the host's CMAKE_BUILD_TYPE to '$(cache_value CMAKE_BUILD_TYPE "$embed")'"
for option in HIX_BUILD_TESTS HIX_BUILD_TOOLS HIX_BUILD_BENCH; do
    [ "$(cache_value $option "$embed")" = OFF ] || fail "$option is not OFF in a host's project"
done
cmake --build "$embed" -j "$(nproc)" >/dev/null
[ ! -e "$embed/hix/tools/hix" ] && [ ! -e "$embed/hix/tests/hix_tests" ] ||
    fail "a host's build built hix's tool or tests"
"$embed/hix_host" "$work/movie.cine"
echo "add_subdirectory(hix): passed"

# Embedded with hix's tests and tool asked for: they build from the host's tree and pass.
embed_tests=$work/embed-tests
cmake -S "$here/consumer/embed" -B "$embed_tests" -DHIX_SOURCE_DIR="$source_dir" -DHIX_WERROR="$werror" \
    -DHIX_BUILD_TESTS=ON -DHIX_BUILD_TOOLS=ON >/dev/null
cmake --build "$embed_tests" -j "$(nproc)" >/dev/null
"$embed_tests/hix_host" "$work/movie.cine"
ctest --test-dir "$embed_tests/hix" -j "$(nproc)" >"$work/ctest.log" 2>&1 || { cat "$work/ctest.log"; fail "hix's tests failed in a host's build"; }
tail -n 3 "$work/ctest.log" | head -n 1
echo "add_subdirectory(hix) with its tests: passed"
