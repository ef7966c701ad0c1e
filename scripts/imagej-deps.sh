#!/usr/bin/env bash
# Makes sure `make imagej-test` can run: Debian's ImageJ (imagej, which brings
# a Java runtime) and an X server without a screen to run it under (xvfb,
# and xauth for xvfb-run).  As root it installs what is missing from Debian's
# packages, without their recommendations.  Where they are missing and cannot
# be installed (not root, no apt-get, no such package) it prints one line
# "skipped: REASON" and exits 77, so that the suite is reported as skipped.
set -uo pipefail

missing=()
[ -f /usr/share/java/ij.jar ] && command -v java >/dev/null 2>&1 || missing+=(imagej)
command -v xvfb-run >/dev/null 2>&1 || missing+=(xvfb)
command -v xauth >/dev/null 2>&1 || missing+=(xauth)
[ ${#missing[@]} -eq 0 ] && exit 0

skip() {
    echo "skipped: $*"
    exit 77
}
command -v apt-get >/dev/null 2>&1 ||
    skip "the ImageJ test needs Debian's ${missing[*]}, and this system has no apt-get"
[ "$(id -u)" -eq 0 ] ||
    skip "not root, so Debian's ${missing[*]} cannot be installed (as root: apt-get install --no-install-recommends ${missing[*]})"

echo "Installing ${missing[*]} from Debian's packages, for the ImageJ test" >&2
export DEBIAN_FRONTEND=noninteractive
install() { apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2; }
install || { apt-get -o DPkg::Lock::Timeout=600 update -q >&2 && install; } ||
    skip "Debian's ${missing[*]} could not be installed"
exit 0
