#!/usr/bin/env bash
# Makes sure the hix tool's optional libraries are here: libtiff's
# development files for its TIFF output, and cpp-httplib for `hix view`.
# As root it installs what is missing from Debian's packages (libtiff-dev,
# libcpp-httplib-dev), without the packages they only recommend; anyone
# else is told what to install, and the tool is then built without TIFF or
# without `view` (and those tests say they did not run).  It never stops the
# build.  What only the tests need comes from test-deps.sh.
set -uo pipefail

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
have_libtiff() {
    installed libtiff-dev && return 0
    compgen -G '/usr/include/tiffio.h' >/dev/null || compgen -G '/usr/include/*/tiffio.h' >/dev/null
}
have_httplib() {
    installed libcpp-httplib-dev && return 0
    [ -f /usr/include/httplib.h ]
}

missing=()
why=()
have_libtiff || { missing+=(libtiff-dev); why+=("the hix tool will write PNG only and its TIFF tests will not run"); }
have_httplib || { missing+=(libcpp-httplib-dev); why+=("the hix tool will be built without \`view\`"); }
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
    echo "note: missing ${missing[*]} (or their equivalents): ${why[*]}" >&2
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    for w in "${why[@]}"; do echo "note: $w" >&2; done
    echo "      (Debian's ${missing[*]} not installed). Install as root with:" >&2
    echo "        apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 0
fi

echo "Installing ${missing[*]} from Debian's packages, for the hix tool" >&2
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
apt_get install -y -q --no-install-recommends "${missing[@]}" ||
    { apt_get update -q && apt_get install -y -q --no-install-recommends "${missing[@]}"; } ||
    echo "note: ${missing[*]} could not be installed: ${why[*]}" >&2
exit 0
