#!/usr/bin/env bash
# Makes sure the 32-bit Windows cross compiler and Wine are here. As root it
# installs what is missing from Debian's packages; anyone else is told what
# to install, and the script stops with status 77 (see apt-install.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/apt-install.sh"

missing=()
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-i686)
command -v wine >/dev/null 2>&1 || missing+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || missing+=(wine32:i386)
[ ${#missing[@]} -eq 0 ] && exit 0

if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && [ "$(id -u)" -eq 0 ] &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
apt_install "The Windows build needs" "${missing[@]}"
