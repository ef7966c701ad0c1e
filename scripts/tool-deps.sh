#!/usr/bin/env bash
# Makes sure libtiff's development files are here for the hix tool's TIFF
# output, and Debian's python3-tifffile, with which the tool's tests read its
# TIFF stacks as ImageJ and Python programs do. As root it installs what is
# missing; anyone else is told what to install, and the tool is then built
# without TIFF (or those tests say they did not run). It never stops the build.
set -uo pipefail

have_tifffile() {
    /usr/bin/python3 -c 'import tifffile' >/dev/null 2>&1
}
if ! have_tifffile && command -v apt-get >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing python3-tifffile from Debian's packages, for the hix tool's TIFF tests" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-tifffile ||
            { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-tifffile; } ||
            echo "note: python3-tifffile could not be installed; the TIFF stack tests through tifffile will not run" >&2
    else
        echo "note: Debian's python3-tifffile is not installed, so the tool's tifffile tests will not run;" >&2
        echo "      install it as root with: apt-get install python3-tifffile" >&2
    fi
fi

have_libtiff() {
    dpkg-query -W -f='${Status}' libtiff-dev 2>/dev/null | grep -q 'install ok installed' && return 0
    compgen -G '/usr/include/tiffio.h' >/dev/null || compgen -G '/usr/include/*/tiffio.h' >/dev/null
}
have_libtiff && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
    echo "note: libtiff (headers and library) is missing; the hix tool will write PNG only" >&2
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "note: Debian's libtiff-dev is not installed, so the hix tool will write PNG only" >&2
    echo "      and its TIFF tests will not run. Install it as root with:" >&2
    echo "        apt-get install libtiff-dev" >&2
    exit 0
fi

echo "Installing libtiff-dev from Debian's packages, for the hix tool's TIFF output" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q libtiff-dev || { apt-get update -q && apt-get install -y -q libtiff-dev; } ||
    echo "note: libtiff-dev could not be installed; the hix tool will write PNG only" >&2
exit 0
