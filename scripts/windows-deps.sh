#!/usr/bin/env bash
# Makes sure the 32-bit Windows cross compiler and Wine are here. As root it
# installs what is missing from Debian's packages; anyone else is told what
# to install.
set -euo pipefail

missing=()
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-i686)
command -v wine >/dev/null 2>&1 || missing+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || missing+=(wine32:i386)
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "The Windows build needs these Debian packages: ${missing[*]}" >&2
    echo "Install them as root with:" >&2
    echo "  dpkg --add-architecture i386 && apt-get update && apt-get install ${missing[*]}" >&2
    exit 1
fi

echo "Installing ${missing[*]} from Debian's packages" >&2
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q "${missing[@]}"
