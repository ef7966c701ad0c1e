#!/usr/bin/env bash
# Makes sure libtiff's development files are here for the hix tool's TIFF
# output. As root it installs Debian's libtiff-dev when it is missing; anyone
# else is told what to install, and the tool is then built without TIFF.
# It never stops the build.
set -uo pipefail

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
