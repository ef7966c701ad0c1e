#!/usr/bin/env bash
# Makes sure the cluster test can build its hosts: ip (iproute2) for network
# namespaces, unshare (util-linux), losetup and mount (mount), mksquashfs
# (squashfs-tools) for the read-only image every host mounts, and, through
# python-deps.sh --test, Dask and distributed for the interpreter.  As root
# it installs what is missing from Debian's packages; anyone else is told.
#   scripts/cluster-deps.sh [PYTHON]
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
. "$here/apt-install.sh"

missing=()
for pair in ip:iproute2 unshare:util-linux losetup:mount mount:mount mksquashfs:squashfs-tools; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin" command -v "${pair%%:*}" >/dev/null 2>&1 \
        || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    # mount is named twice when both losetup and mount are missing.
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
    apt_install "The cluster test needs" "${missing[@]}"
fi
"$here/python-deps.sh" --test "${1:-/usr/bin/python3}"
