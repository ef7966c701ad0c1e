#!/usr/bin/env bash
# Makes sure `make video-test` can run: GStreamer with the encoders, muxers,
# demuxers and libvpx's decoder (libgstreamer1.0-dev,
# libgstreamer-plugins-base1.0-dev, gstreamer1.0-plugins-good,
# gstreamer1.0-plugins-ugly; never a plugin set that brings another reader
# of the movie format), and
# headless Chromium driven by Selenium under pytest for the browser half
# (chromium, chromium-driver, python3-selenium, python3-pytest,
# python3-numpy).  As root it installs what is missing from Debian's
# packages; otherwise, or when they cannot be installed, it prints one line
# "skipped: <reason>" and exits 77.
#   scripts/video-deps.sh [PYTHON]
set -uo pipefail
python=${1:-/usr/bin/python3}

has() { "$python" -c "import $1" >/dev/null 2>&1; }
plugin() { compgen -G "/usr/lib/*/gstreamer-1.0/$1" >/dev/null || compgen -G "/usr/lib/gstreamer-1.0/$1" >/dev/null; }

find_missing() {
    missing=()
    pkg-config --exists gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 2>/dev/null ||
        missing+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)
    plugin libgstx264.so || missing+=(gstreamer1.0-plugins-ugly)
    { plugin libgstvpx.so && plugin libgstisomp4.so && plugin libgstmatroska.so; } || missing+=(gstreamer1.0-plugins-good)
    has pytest || missing+=(python3-pytest)
    has numpy || missing+=(python3-numpy)
    has selenium || missing+=(python3-selenium)
    command -v chromium >/dev/null 2>&1 || missing+=(chromium)
    command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
}

find_missing
[ ${#missing[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
    echo "skipped: the video tests need ${missing[*]} (Debian's names), and there is no apt-get to install them"
    exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the video tests need ${missing[*]}; install them as root with: apt-get install --no-install-recommends ${missing[*]}"
    exit 77
fi
echo "Installing ${missing[*]} from Debian's packages, for the video tests" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2 ||
    { apt-get update -q >&2 && apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2; }
find_missing
if [ ${#missing[@]} -ne 0 ]; then
    echo "skipped: ${missing[*]} could not be installed from Debian's packages"
    exit 77
fi
exit 0
