#!/usr/bin/env bash
# Makes sure the hix tool's optional libraries are here: libtiff's
# development files for its TIFF output, libmicrohttpd (and pkg-config, which
# finds it) for `hix view`, and
# GStreamer with its H.264 and VP9 encoders and MP4 and WebM muxers for
# video export (never a plugin set that brings another reader of the movie
# format).  As root it installs what is missing from Debian's packages
# (libtiff-dev, libmicrohttpd-dev, pkg-config, libgstreamer1.0-dev,
# libgstreamer-plugins-base1.0-dev, gstreamer1.0-plugins-good,
# gstreamer1.0-plugins-ugly), without the packages they only recommend;
# anyone else is told what to install, and the tool is then built without
# TIFF, without `view` or without video (and those tests say they did not
# run).  It never stops the build.  What only the tests need comes from
# test-deps.sh.
set -uo pipefail

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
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

have_gst_dev() {
    pkg-config --exists gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 2>/dev/null ||
        { installed libgstreamer1.0-dev && installed libgstreamer-plugins-base1.0-dev; }
}
# The elements video export needs, by the plugin files that hold them.
have_gst_plugin() { compgen -G "/usr/lib/*/gstreamer-1.0/$1" >/dev/null || compgen -G "/usr/lib/gstreamer-1.0/$1" >/dev/null; }

missing=()
why=()
have_libtiff || { missing+=(libtiff-dev); why+=("the hix tool will write PNG only and its TIFF tests will not run"); }
have_microhttpd || { missing+=(libmicrohttpd-dev pkg-config); why+=("the hix tool will be built without \`view\`"); }
video_why="the hix tool will write no video (MP4, WebM) and its video tests will not run"
have_gst_dev || { missing+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev); why+=("$video_why"); }
have_gst_plugin libgstx264.so || missing+=(gstreamer1.0-plugins-ugly)
{ have_gst_plugin libgstvpx.so && have_gst_plugin libgstisomp4.so && have_gst_plugin libgstmatroska.so; } ||
    missing+=(gstreamer1.0-plugins-good)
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
