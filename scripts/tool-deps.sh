#!/usr/bin/env bash
# Makes sure the hix tool's optional libraries are here: libtiff's
# development files for its TIFF output, and libmicrohttpd for `hix view`; and
# Debian's python3-tifffile, with which the tool's tests read its TIFF stacks
# as ImageJ and Python programs do.  As root it installs what is missing from
# Debian's packages (libtiff-dev, libmicrohttpd-dev, python3-tifffile);
# anyone else is told what to install, and the tool is then built without
# TIFF or without `view` (or those tests say they did not run).  It never
# stops the build.
set -uo pipefail

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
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
    installed libtiff-dev && return 0
    compgen -G '/usr/include/tiffio.h' >/dev/null || compgen -G '/usr/include/*/tiffio.h' >/dev/null
}
# CMake finds libmicrohttpd through pkg-config, so that is needed too.
have_microhttpd() {
    command -v pkg-config >/dev/null 2>&1 || return 1
    installed libmicrohttpd-dev && return 0
    pkg-config --exists 'libmicrohttpd >= 0.9.73' 2>/dev/null
}

missing=()
why=()
have_libtiff || { missing+=(libtiff-dev); why+=("the hix tool will write PNG only and its TIFF tests will not run"); }
have_microhttpd || { missing+=(libmicrohttpd-dev pkg-config); why+=("the hix tool will be built without \`view\`"); }
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
    echo "note: missing ${missing[*]} (or their equivalents): ${why[*]}" >&2
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    for w in "${why[@]}"; do echo "note: $w" >&2; done
    echo "      (Debian's ${missing[*]} not installed). Install as root with:" >&2
    echo "        apt-get install ${missing[*]}" >&2
    exit 0
fi

echo "Installing ${missing[*]} from Debian's packages, for the hix tool" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "${missing[@]}" || { apt-get update -q && apt-get install -y -q "${missing[@]}"; } ||
    echo "note: ${missing[*]} could not be installed: ${why[*]}" >&2
exit 0
