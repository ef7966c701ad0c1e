#!/usr/bin/env bash
# Makes sure the Python module can be built for an interpreter (and, with
# --test, installed with pip and tested): its headers, numpy, pybind11 and,
# for the tests and the benchmark, pytest, venv, pip, setuptools, wheel,
# build, Dask, distributed and xarray.  The interpreter is the last
# argument, Debian's /usr/bin/python3 by default.  As root it installs what
# is missing from Debian's packages; anyone else is told what to install,
# and the script stops with status 77 (see apt-install.sh).
#   scripts/python-deps.sh [--test] [PYTHON]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/apt-install.sh"

test_deps=0
if [ "${1:-}" = "--test" ]; then
    test_deps=1
    shift
fi
python=${1:-/usr/bin/python3}

has() { "$python" -c "$1" >/dev/null 2>&1; }

missing=()
if [ ! -x "$python" ] && ! command -v "$python" >/dev/null 2>&1; then
    missing+=(python3 python3-dev python3-numpy)
else
    has 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
        || missing+=(python3-dev)
    has 'import numpy' || missing+=(python3-numpy)
fi
[ -f /usr/include/pybind11/pybind11.h ] || missing+=(pybind11-dev)
if [ $test_deps -eq 1 ]; then
    # The module each package gives, as the interpreter imports it.
    for pair in pytest:python3-pytest ensurepip:python3-venv pip:python3-pip setuptools:python3-setuptools \
                wheel:python3-wheel build:python3-build pybind11:python3-pybind11 dask.array:python3-dask \
                distributed:python3-distributed xarray:python3-xarray; do
        has "import ${pair%%:*}" || missing+=("${pair#*:}")
    done
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$python" != /usr/bin/python3 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "skipped: the hix Python module needs, for $python: ${missing[*]}" >&2
    echo "  (the names of Debian's packages for /usr/bin/python3; install the same for $python)" >&2
    exit 77
fi
apt_install "The hix Python module needs" "${missing[@]}"
