#!/usr/bin/env bash
# What the C++ suite (make test-cpp) needs beyond the tool's own libraries:
# Debian's python3-tifffile, with which the tool's tests read its TIFF
# stacks as ImageJ and Python programs do.  As root it installs it when
# missing, without the packages it only recommends; anyone else is told
# what to install.  It never stops the suite: without it those tests are
# skipped, saying why.
set -uo pipefail

/usr/bin/python3 -c 'import tifffile' >/dev/null 2>&1 && exit 0
command -v apt-get >/dev/null 2>&1 || exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "note: Debian's python3-tifffile is not installed, so the tool's tifffile tests will be skipped;" >&2
    echo "      install it as root with: apt-get install --no-install-recommends python3-tifffile" >&2
    exit 0
fi
echo "Installing python3-tifffile from Debian's packages, for the hix tool's TIFF tests" >&2
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
apt_get install -y -q --no-install-recommends python3-tifffile ||
    { apt_get update -q && apt_get install -y -q --no-install-recommends python3-tifffile; } ||
    echo "note: python3-tifffile could not be installed; the TIFF stack tests through tifffile will be skipped" >&2
exit 0
